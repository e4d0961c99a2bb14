#!/usr/bin/env python3
"""Makes the seed corpora in corpus/<target>/ from the project's own fixtures
and from small images made by the Debian tools (mkfs.fat, mkfs.exfat, exfat-fuse, mtools,
mkntfs, ntfscp, ntfs-3g, sfdisk, openssl, gpg). The container and archive seeds come from the
engine itself through seed_maker, built first by
`cmake --build --preset fuzz --target seed_maker`. Run once, as root (the
exFAT files are written through a loop device); the outputs are
committed. `make_seeds.py registry` remakes only the registry's seeds, `make_seeds.py
free_map` only the free-space map's, `make_seeds.py apfs_free_map` only the APFS free-space map's
(containers made by mkapfs), `make_seeds.py hfsp_free_map` only the HFS+ map's, `make_seeds.py ntfs` only the
NTFS reader's (the folder tree written through ntfs-3g, FUSE), `make_seeds.py identity` only
the cloud item identifiers' and context-action URLs'."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "crypto")
CORPUS = os.path.join(HERE, "corpus")
SEED_MAKER = os.path.join(HERE, "..", "..", "build", "fuzz", "tests", "fuzz", "seed_maker")
SECTOR = 512


def run(*args, stdin=None):
    subprocess.run(args, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- DER -------------------------------------------------------------------

def der_element(data, at=0):
    """(tag, content start, content end) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + length


def der_children(data, start, end):
    out = []
    while start < end:
        tag, content, after = der_element(data, start)
        out.append((tag, start, content, after))
        start = after
    return out


def key_parts(der, private):
    """(parameters element, key bytes) of a SubjectPublicKeyInfo or PrivateKeyInfo."""
    _, content, end = der_element(der)
    children = der_children(der, content, end)
    algorithm = children[1 if private else 0]
    params = der_children(der, algorithm[2], algorithm[3])[1:]
    params = der[params[0][1]:params[0][3]] if params else b""
    key = children[2 if private else 1]
    key = der[key[2] + (0 if private else 1):key[3]]  # BIT STRING: skip the unused-bits octet
    return params, key


# The pka target reads its selectors from the end of the input (FuzzedDataProvider).
PKA_SOURCES = {"publicMpis": 0, "privateMpis": 1, "publicDer": 2, "privateDer": 3}
PKA_ALGORITHMS = [1, 2, 3, 16, 17, 20]


def pka_input(source, algorithm, first, second):
    return first + second + struct.pack("<H", len(first)) + bytes(
        [PKA_ALGORITHMS.index(algorithm), PKA_SOURCES[source]])


# --- OpenPGP ---------------------------------------------------------------

def pgp_packets(data):
    """(tag, body) of each packet of a keyring (new and old formats, no partial lengths)."""
    at = 0
    while at < len(data):
        first = data[at]
        if first & 0x40:
            tag = first & 0x3F
            octet = data[at + 1]
            if octet < 192:
                length, header = octet, 2
            elif octet < 224:
                length, header = ((octet - 192) << 8) + data[at + 2] + 192, 3
            else:
                length, header = struct.unpack(">I", data[at + 2:at + 6])[0], 6
        else:
            tag = (first >> 2) & 0x0F
            size = [1, 2, 4][first & 3]
            length, header = int.from_bytes(data[at + 1:at + 1 + size], "big"), 1 + size
        yield tag, data[at + header:at + header + length]
        at += header + length


def mpi_area(data, count):
    at = 0
    for _ in range(count):
        bits = struct.unpack(">H", data[at:at + 2])[0]
        at += 2 + (bits + 7) // 8
    return data[:at], data[at:]


# --- images ----------------------------------------------------------------

def sparse(image):
    """The sparse image form of tests/fuzz/sparse_image.h."""
    with open(image, "rb") as f:
        data = f.read()
    sectors = len(data) // SECTOR
    out = bytearray(struct.pack("<I", sectors))
    literal = []  # sector numbers of the current literal run

    def flush_literal():
        if literal:
            out.extend(struct.pack("<IHB", literal[0], len(literal), 0))
            for s in literal:
                out.extend(data[s * SECTOR:(s + 1) * SECTOR])
            literal.clear()

    def counting(s):
        start = struct.unpack_from("<H", data, s * SECTOR)[0]
        return all(struct.unpack_from("<H", data, s * SECTOR + 2 * i)[0] == (start + i) & 0xFFFF
                   for i in range(SECTOR // 2))

    s = 0
    while s < sectors:
        chunk = data[s * SECTOR:(s + 1) * SECTOR]
        if counting(s) and chunk.count(chunk[0]) != SECTOR:
            start = struct.unpack_from("<H", chunk)[0]
            run = 1
            while (s + run < sectors and run < 0xFFFF and counting(s + run)
                   and struct.unpack_from("<H", data, (s + run) * SECTOR)[0] == (start + run * SECTOR // 2) & 0xFFFF):
                run += 1
            flush_literal()
            out.extend(struct.pack("<IHBH", s, run, 2, start))
            s += run
            continue
        if chunk.count(chunk[0]) == SECTOR:
            run = 1
            while s + run < sectors and run < 0xFFFF and data[(s + run) * SECTOR:(s + run + 1) * SECTOR] == chunk:
                run += 1
            flush_literal()
            if chunk[0] != 0:
                out.extend(struct.pack("<IHBB", s, run, 1, chunk[0]))
            s += run
            continue
        if literal and (literal[-1] != s - 1 or len(literal) == 0xFFFF):
            flush_literal()
        literal.append(s)
        s += 1
    flush_literal()
    return bytes(out)


def blank(path, sectors):
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)


def fat_images(work):
    sample = os.path.join(work, "sample.txt")
    with open(sample, "w") as f:
        f.write("Tessarine sample file\n" * 40)
    made = {}
    for label, args, sectors in [("fat12", ["-F", "12"], 2048), ("fat16", ["-F", "16", "-s", "1"], 8400),
                                 ("fat32", ["-F", "32", "-s", "1"], 66600)]:
        image = os.path.join(work, label + ".img")
        blank(image, sectors)
        run("mkfs.fat", *args, "-n", "SEEDS", image)
        run("mmd", "-i", image, "::/Folder", "::/Folder/Nested folder")
        run("mcopy", "-i", image, sample, "::/Folder/A file with a long name.txt")
        run("mcopy", "-i", image, sample, "::/SHORT.TXT")
        made[label] = image
    exfat = os.path.join(work, "exfat.img")
    blank(exfat, 8192)
    run("mkfs.exfat", "-L", "SEEDS", exfat)
    made["exfat"] = exfat
    made["exfat-files"] = exfat_with_files(work, sample)
    made["fat12-mbr"] = behind_mbr(work, made["fat12"], 2048, "c")
    made["fat16-gpt"] = behind_gpt(work, made["fat16"], 8400)
    made["exfat-gpt"] = behind_gpt(work, made["exfat-files"], 8192)
    return made


def free_map_seed(label, image):
    """The free-space map reads whole images from their first sector."""
    if label in ("fat12", "fat16", "fat32", "exfat", "exfat-files"):
        put("free_map", label, sparse(image))


def free_map_seeds():
    with tempfile.TemporaryDirectory() as work:
        for label, image in fat_images(work).items():
            free_map_seed(label, image)


HFSPLUS = os.path.join(HERE, "..", "fixtures", "hfsplus", "make_hfsplus.py")
HFSPLUS_SEEDS = {
    "plain": ["--block-size", "4096"],
    "plain-512": ["--block-size", "512", "--spread-files", "40"],
    "journaled": ["--variant", "journaled", "--block-size", "1024"],
    "hfsx": ["--variant", "hfsx", "--block-size", "2048"],
    "wrapped": ["--variant", "wrapped", "--block-size", "1024"],
    "overflow": ["--block-size", "512", "--alloc-extents", "20"],
    "overflow-two-levels": ["--block-size", "512", "--alloc-extents", "450"],
}


def hfsp_free_map_seeds():
    """Generated HFS+ volumes of 4 MiB; the first byte (0: never) is the
    target's cancellation point."""
    with tempfile.TemporaryDirectory() as work:
        for label, options in HFSPLUS_SEEDS.items():
            image = os.path.join(work, label + ".img")
            run(sys.executable, HFSPLUS, image, "--size", str(4 << 20), *options)
            put("hfsp_free_map", label, b"\0" + sparse(image))


def exfat_with_files(work, sample):
    """An exFAT image with a folder, long names and files of several sizes,
    written by exfat-fuse through a loop device (detached again whatever
    happens)."""
    image = os.path.join(work, "exfat-files.img")
    blank(image, 8192)
    run("mkfs.exfat", "-L", "SEEDS", image)
    mount = os.path.join(work, "exfat-mount")
    os.makedirs(mount)
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        run("mount.exfat-fuse", loop, mount)
        try:
            folder = os.path.join(mount, "A folder with a long name")
            os.makedirs(os.path.join(folder, "Nested"))
            shutil.copyfile(sample, os.path.join(folder, "A file with a name of more than fifteen characters.txt"))
            with open(os.path.join(folder, "Nested", "two-clusters.bin"), "wb") as f:
                f.write(b"".join(struct.pack("<H", i) for i in range(3000)))
            with open(os.path.join(mount, "empty"), "wb"):
                pass
            shutil.copyfile(sample, os.path.join(mount, "SHORT.TXT"))
        finally:
            run("umount", mount)
    finally:
        run("losetup", "-d", loop)
    return image


def behind_gpt(work, image, sectors):
    """A disk with the image as its one GPT partition, from sector 2048
    (sfdisk writes both headers and their CRCs)."""
    disk = os.path.join(work, "gpt-" + os.path.basename(image))
    blank(disk, 2048 + sectors + 34)
    run("sfdisk", "-q", disk, stdin=f"label: gpt\nstart=2048, size={sectors}, "
        "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n".encode())
    with open(image, "rb") as f, open(disk, "r+b") as d:
        d.seek(2048 * SECTOR)
        d.write(f.read())
    return disk


def behind_mbr(work, image, sectors, partition_type):
    """A disk with the image as its one MBR partition, from sector 2048."""
    disk = os.path.join(work, "mbr-" + os.path.basename(image))
    blank(disk, 2048 + sectors)
    run("sfdisk", "-q", disk, stdin=f"start=2048, size={sectors}, type={partition_type}\n".encode())
    with open(image, "rb") as f, open(disk, "r+b") as d:
        d.seek(2048 * SECTOR)
        d.write(f.read())
    return disk


def ntfs_images(work):
    image = os.path.join(work, "ntfs.img")
    blank(image, 4096)
    # Only what mkntfs writes: the walk reads the system files.
    run("mkntfs", "-F", "-f", "-q", "-s", "512", "-c", "4096", "-L", "SEEDS", image)
    made = {"ntfs": image, "ntfs-mbr": behind_mbr(work, image, 4096, "7"), "ntfs-gpt": behind_gpt(work, image, 4096)}
    # The same with user files the listing shows and the walk reads: one
    # resident, non-resident ones of several sizes, and one that ntfscp grows
    # after another file took the clusters behind it (two runs). The large
    # file counts in 16-bit words, which the sparse form keeps small.
    files = os.path.join(work, "ntfs-files.img")
    shutil.copyfile(image, files)
    contents = [("resident.txt", b"resident\n" * 10), ("two-clusters.bin", bytes(range(256)) * 40),
                ("grown.bin", b"A" * 5000), ("large.bin", b"".join(struct.pack("<H", i & 0xFFFF) for i in range(60000))),
                ("grown.bin", b"B" * 30000)]
    for name, data in contents:
        source = os.path.join(work, "ntfs-source")
        with open(source, "wb") as f:
            f.write(data)
        run("ntfscp", "-q", files, source, name)
    made["ntfs-files"] = files
    made["ntfs-tree"] = ntfs_tree(work, image)
    return made


def ntfs_tree(work, image):
    """The empty volume with folders three deep holding files, and one folder
    of long-named files whose index fills several index blocks below the
    root's entries, written by ntfs-3g (FUSE) into a copy of the image and
    unmounted again whatever happens. The files are tiny: their records and
    the index blocks are what the seed is for."""
    tree = os.path.join(work, "ntfs-tree.img")
    shutil.copyfile(image, tree)
    mount = os.path.join(work, "ntfs-mount")
    os.makedirs(mount)
    run("ntfs-3g", "-o", "no_def_opts,silent", tree, mount)
    try:
        deepest = os.path.join(mount, "Folder", "Nested folder", "Deeper")
        os.makedirs(deepest)
        for depth, folder in enumerate([mount, os.path.join(mount, "Folder"), os.path.dirname(deepest), deepest]):
            with open(os.path.join(folder, f"level {depth}.txt"), "wb") as f:
                f.write(b"depth %d\n" % depth * (1 + 600 * (depth == 3)))
        many = os.path.join(mount, "Many")
        os.makedirs(many)
        for i in range(48):
            with open(os.path.join(many, f"{i:03d} " + "long name " * 19), "wb") as f:
                f.write(b"%d\n" % i)
    finally:
        run("umount", mount)
    return tree


def restart_page(page_size, clean, sequence):
    """One $LogFile restart page (RSTR, version 2.0) with its update-sequence
    fixups applied, as the journal's writer leaves it: one client, in use
    unless clean says so."""
    sectors = page_size // SECTOR
    usa_offset, area_offset = 30, 64
    page = bytearray(page_size)
    page[0:4] = b"RSTR"
    struct.pack_into("<HH", page, 4, usa_offset, sectors + 1)
    struct.pack_into("<IIHHH", page, 16, page_size, 4096, area_offset, 0, 2)
    area_length = 64 + 160
    in_use = 0xFFFF if clean else 0
    struct.pack_into("<QHHHHIHH", page, area_offset, 0x1000, 1, 0xFFFF, in_use, 0x0002 if clean else 0, 0,
                     area_length, 64)
    page[area_offset + 64 + 32:area_offset + 64 + 32 + 8] = "NTFS".encode("utf-16-le")
    struct.pack_into("<H", page, usa_offset, sequence)
    for k in range(sectors):
        end = (k + 1) * SECTOR - 2
        page[usa_offset + 2 * (k + 1):usa_offset + 2 * (k + 2)] = page[end:end + 2]
        struct.pack_into("<H", page, end, sequence)
    return bytes(page)


def restart_seeds():
    """The two restart pages at the start of $LogFile: mkntfs leaves them
    unwritten (0xFF), so they are built here, clean, dirty and mixed."""
    for label, first, second, size in [("clean", True, True, 4096), ("dirty", False, False, 4096),
                                       ("mixed", True, False, 4096), ("clean-512", True, True, 512)]:
        put("ntfs_restart", label, restart_page(size, first, 1) + restart_page(size, second, 2))


def pgp_secret_seeds(work):
    """The fixture secret keyrings re-protected by gpg-agent with a small S2K
    count (the fixtures' 65 MB would spend the derivation budget before the
    key opens), each followed by a message encrypted to its subkey."""
    home = os.path.join(work, "gnupg")
    os.makedirs(home, mode=0o700)
    with open(os.path.join(home, "gpg-agent.conf"), "w") as f:
        f.write("s2k-count 65536\n")
    plain = os.path.join(work, "message.txt")
    with open(plain, "w") as f:
        f.write("Tessarine seed message\n")

    def gpg(*args):
        return subprocess.run(["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--no-tty",
                               "--passphrase", "fixture pass", "--trust-model", "always", *args],
                              check=True, capture_output=True).stdout

    try:
        for name, user in [("pgp_rsa", "Fixture RSA"), ("pgp_dsa", "Fixture DSA")]:
            gpg("--import", os.path.join(FIXTURES, name + ".sec.gpg"))
            keyring = gpg("--export-secret-keys", user)
            message = gpg("--recipient", user, "--encrypt", "--output", "-", plain)
            put("pgp_secret", name, keyring + message)
        # A key stored in the clear (it signs only: no message).
        put("pgp_secret", "pgp_clear", fixture("pgp_clear.sec.gpg"))
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=False)


def share_set_seeds():
    """Shamir shares over a 728-bit prime from openssl, as the share slots
    hold them: threshold byte, prime, then (x, y) points of a polynomial whose
    constant term is a 90-byte secret."""
    prime = int(subprocess.run(["openssl", "prime", "-generate", "-bits", "728", "-hex"], check=True,
                               capture_output=True, text=True).stdout.strip(), 16)
    secret = int.from_bytes(bytes((i * 37 + 11) & 0xFF for i in range(90)), "big")
    coefficients = [secret] + [(prime * (k + 3)) // (k + 7) for k in range(4)]

    def share_input(threshold, xs):
        out = bytes([threshold]) + prime.to_bytes(91, "big")
        for x in xs:
            y = sum(c * pow(x, k, prime) for k, c in enumerate(coefficients[:threshold])) % prime
            out += bytes([x]) + y.to_bytes(91, "big")
        return out

    put("share_set", "two-of-two", share_input(2, [1, 2]))
    put("share_set", "three-of-five", share_input(3, [5, 1, 9, 200, 3]))
    put("share_set", "five-of-five", share_input(5, [7, 6, 5, 4, 3]))
    put("share_set", "equal-x", share_input(3, [4, 4, 8]))
    put("share_set", "too-few", share_input(4, [1, 2, 3]))


def private_key_seeds():
    """The key sources a password record names, taken from the other
    targets' seeds: PFX files, PKCS #8 keys, OpenPGP secret keyrings,
    certificates and OpenPGP public keys."""
    for target, names in [("pkcs12", ["rsa2048-aes", "dsa1024-3des", "rsa2048-keyonly"]),
                          ("pkcs8", ["rsa2048.pk8.der", "dsa1024.pk8.der"]),
                          ("pgp_secret", ["pgp_rsa", "pgp_clear"]), ("x509", ["rsa2048.crt.der"]),
                          ("pgp", ["pgp_dsa.pub"])]:
        for name in names:
            with open(os.path.join(CORPUS, target, name), "rb") as f:
                put("private_key", target + "-" + name, f.read())


def archive_plain_seeds():
    """Plaintext for the archive built by the archive_plain target: version,
    cluster count, successors (0 ends a chain), then the contents (text runs
    and noise)."""
    noise = bytes((i * 131 + 7) * (i >> 3) & 0xFF for i in range(1500))
    text = b"Tessarine archive cluster " * 60
    for version in (1, 2):
        put("archive_plain", f"v{version}-one-chain", bytes([version, 2, 1, 2, 0]) + text[:900] + noise[:900])
        put("archive_plain", f"v{version}-two-chains", bytes([version, 3, 2, 0, 3, 0]) + noise + text[:500])
    put("archive_plain", "v2-loop", bytes([2, 2, 1, 2, 1]) + text[:300])


# --- PKCS #12 ---------------------------------------------------------------

PKCS12_PASSWORD = "seed"  # the password the pkcs12 target opens with


def pkcs12_seeds(work):
    """PFX files in the legacy, 3DES and AES forms, with few iterations."""
    for key in ["rsa2048", "dsa1024"]:
        cert = os.path.join(work, key + ".pem")
        pem = os.path.join(work, key + ".key")
        run("openssl", "x509", "-inform", "DER", "-in", os.path.join(work, key + ".crt"), "-out", cert)
        run("openssl", "pkey", "-inform", "DER", "-in", os.path.join(FIXTURES, key + ".pk8.der"), "-out", pem)
        for label, options in [("legacy", ["-legacy"]), ("3des", ["-keypbe", "PBE-SHA1-3DES", "-certpbe",
                                                                  "PBE-SHA1-3DES", "-macalg", "sha1"]),
                               ("aes", []), ("keyonly", ["-legacy", "-nocerts"])]:
            out = os.path.join(work, f"{key}-{label}.p12")
            run("openssl", "pkcs12", "-export", *options, "-iter", "2", "-maciter", "-in", cert, "-inkey", pem,
                "-passout", "pass:" + PKCS12_PASSWORD, "-out", out)
            with open(out, "rb") as f:
                put("pkcs12", f"{key}-{label}", f.read())


def archive_recipients_seeds(work):
    """Key blocks with public-key packets for the recipients' keys: RSA
    encryption of a session key made by openssl for a PKCS #12 seed, and the
    packets gpg wrote for the OpenPGP seed's keyring."""
    def packet_length(length):
        if length < 192:
            return bytes([length])
        length -= 192
        return bytes([(length >> 8) + 192, length & 0xFF])

    def packets(data):
        at = 0
        while at < len(data):
            head = data[at]
            if head & 0x40:  # new format
                tag, first = head & 0x3F, data[at + 1]
                if first < 192:
                    start, length = at + 2, first
                elif first < 224:
                    start, length = at + 3, ((first - 192) << 8) + data[at + 2] + 192
                else:
                    start, length = at + 6, struct.unpack(">I", data[at + 2:at + 6])[0]
            else:
                tag, kind = (head >> 2) & 0x0F, head & 3
                size = [1, 2, 4][kind]
                start = at + 1 + size
                length = int.from_bytes(data[at + 1:start], "big")
            yield tag, at, start + length
            at = start + length

    def seed(form, key, block):
        return bytes([form]) + struct.pack("<H", len(key)) + key + block

    # PKCS #12: an RSA-encrypted AES-256 session key in a version-3 packet.
    pfx_path = os.path.join(CORPUS, "pkcs12", "rsa2048-aes")
    with open(pfx_path, "rb") as f:
        pfx = f.read()
    pem = os.path.join(work, "recipient.pem")
    run("openssl", "pkcs12", "-in", pfx_path, "-nocerts", "-nodes", "-passin", "pass:" + PKCS12_PASSWORD,
        "-out", pem)
    session = bytes(range(1, 33))
    message = os.path.join(work, "session.bin")
    with open(message, "wb") as f:
        f.write(bytes([9]) + session + struct.pack(">H", sum(session) & 0xFFFF))
    encrypted = os.path.join(work, "session.enc")
    run("openssl", "pkeyutl", "-encrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", message,
        "-out", encrypted)
    with open(encrypted, "rb") as f:
        value = f.read().lstrip(b"\x00")
    mpi = struct.pack(">H", len(value) * 8 - (8 - value[0].bit_length())) + value
    body = bytes([3]) + bytes([0x11] * 8) + bytes([1]) + mpi
    pkesk = bytes([0xC1]) + packet_length(len(body)) + body
    put("archive_recipients", "pkcs12-rsa", seed(1, pfx, pkesk))
    put("archive_recipients", "pkcs12-wrong-form", seed(2, pfx, pkesk))

    # OpenPGP: the keyring and the public-key packets of the message behind it.
    with open(os.path.join(CORPUS, "pgp_secret", "pgp_rsa"), "rb") as f:
        keyring_and_message = f.read()
    split = next(start for tag, start, end in packets(keyring_and_message) if tag == 1)
    keyring, message_packets = keyring_and_message[:split], keyring_and_message[split:]
    block = b"".join(message_packets[start - split:end - split]
                     for tag, start, end in packets(keyring_and_message) if tag == 1)
    put("archive_recipients", "openpgp-rsa", seed(2, keyring, block))


# --- Hand-over records and credential envelopes ----------------------------

REGISTRY_TESTS = os.path.join(HERE, "..", "registry")


def registry_seeds():
    """Envelopes of the boundary table (the small ones) from the registry
    tests' own layout script, and each hand-over record written by hand."""
    for target in ["credential_envelope"] + [r + "_record" for r in RECORD_SEEDS]:
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
    with tempfile.TemporaryDirectory() as work:
        manifest = subprocess.run([sys.executable, os.path.join(REGISTRY_TESTS, "envelope_blobs.py"), work],
                                  check=True, capture_output=True, text=True).stdout
        for line in manifest.splitlines():
            name = line.split("|")[0]
            with open(os.path.join(work, name + ".bin"), "rb") as f:
                data = f.read()
            if len(data) <= 65536:
                put("credential_envelope", name, data)
    for record, texts in RECORD_SEEDS.items():
        for number, text in enumerate(texts):
            put(record + "_record", str(number), text.encode())


REGISTRATION = ('{"version":3,"requestID":"6F1C2A3B-4D5E-4F60-8172-839405A6B7C8",'
                '"identifier":"0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9","owner":501,"sourceDevice":16777223,'
                '"sourceInode":18446744073709551615,"sourceLength":4194304,'
                '"headerDigest":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","geometry":"eyJzaXplIjo0fQ==",'
                '"logicalSize":4194304,"readOnly":false,"createdAt":721692800.25,"expiresAt":721693100.25%s}')
REGISTRATION_FULL = REGISTRATION % ',"nativeMountBaseName":"Cafe\u0301","ownedBusyMark":"M:host"'
REGISTRATION_BARE = REGISTRATION % ',"nativeMountBaseName":null'
IDENTITY = '{"bsdName":"loop7","registryEntryID":7,"bootSessionUUID":"99999999-8888-4777-8666-555555555555"}'
WORKER = ('{"processID":4242,"owner":501,"bootSessionUUID":"11111111-2222-4333-8444-555555555555",'
          '"startedSeconds":1700000000,"startedMicroseconds":250000}')
RECEIPT = '{"version":3,"registration":%s,"worker":%s%s}'
RECEIPT_FULL = RECEIPT % (REGISTRATION_FULL, WORKER, ',"claimID":"ABCDEF01-2345-4678-89AB-CDEF01234567"')
RECEIPT_BARE = (RECEIPT % (REGISTRATION_BARE, WORKER, "")).replace('"version":3', '"version":1', 1)
RECORD_SEEDS = {
    "registration": [REGISTRATION_FULL, REGISTRATION_BARE],
    "block_identity": [IDENTITY],
    "block_binding": ['{"version":1,"identity":%s,"registration":%s}' % (IDENTITY, REGISTRATION_FULL)],
    "worker_identity": [WORKER],
    "worker_receipt": [RECEIPT_FULL, RECEIPT_BARE],
    "write_failure": ['{"worker":%s,"code":5}' % RECEIPT_FULL, '{"code":-1,"worker":%s}' % RECEIPT_BARE],
    "reader_origin": ['{"record":%s,"capability":"eyJ2ZXJzaW9uIjoxfQ=="}' % REGISTRATION_FULL],
    "container_registration": ['{"name":"Volume","password":"secret"}',
                               '{"name":"V","password":"","credentialToken":"6F1C2A3B-4D5E-4F60-8172-839405A6B7C8",'
                               '"credentialVersion":1,"later":[1,{"a":null}]}'],
}
# --- Tool outputs of the application ----------------------------------------

def extent_map_check_seeds():
    # A volume's geometry: container size, data offset and size, flags (1
    # hidden, 2 no list, 4 a cycle), a count adjustment, then the map.
    def geometry(container, offset, data_size, flags, adjust, extents):
        head = struct.pack("<QQQBb", container, offset, data_size, flags, adjust)
        return head + b"".join(struct.pack("<QQ", s, n) for s, n in extents) + bytes(16)

    mib = 1 << 20
    put("extent_map_check", "plain", geometry(4 * mib, 131072, mib, 2, 0, []))
    put("extent_map_check", "two", geometry(4 * mib, 131072, 2 * 65536, 0, 0,
                                            [(2 * mib, 65536), (131072, 65536)]))
    put("extent_map_check", "hidden", geometry(4 * mib, 3 * mib, 4096, 1, 0, [(65536, 65536), (mib, 131072)]))
    put("extent_map_check", "cycle", geometry(4 * mib, 131072, 2 * 65536, 4, 0, [(131072, 65536), (mib, 65536)]))
    put("extent_map_check", "count", geometry(4 * mib, 131072, 65536, 0, 1, [(131072, 65536)]))


def archive_lost_clusters_seeds():
    # The answer byte, then (kind, a, b) operations on the cluster table.
    put("archive_lost_clusters", "sound-no", b"\x00")
    put("archive_lost_clusters", "sound-yes", b"\x01")
    put("archive_lost_clusters", "lost-chain", b"\x01" + bytes([3, 0, 200, 3, 0, 201]))
    put("archive_lost_clusters", "cycle", b"\x00" + bytes([0, 1, 2, 0, 2, 1]))
    put("archive_lost_clusters", "crosslink", b"\x01" + bytes([0, 1, 3, 2, 2, 0, 1, 3, 0]))


def archive_units_seeds():
    # A selector (1: the folder, 2: replace), then patches of the block.
    put("archive_units", "root", b"\x00")
    put("archive_units", "folder", b"\x01")
    put("archive_units", "root-unit-length", b"\x00" + bytes([48, 0, 0xFF, 49, 0, 0x7F]))
    put("archive_units", "folder-body", b"\x01" + bytes([54, 0, 0x40, 55, 0, 0x00]))
    put("archive_units", "header-only", b"\x02" + bytes([48, 0, 0, 0, 2, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0,
                                                            0, 0, 0x99, 0x19, 0, 0, 8, 0, 0, 0, 0, 0x13]))


def tool_output_seeds():
    put("mount_lines", "log.txt", "".join(
        "line %d %s\n" % (i, "error" if i % 7 == 0 else "ok") for i in range(60)).encode())

# --- Protection service records and control frames -------------------------

def guard_records_seeds():
    node = '{"device":1,"inode":2,"birthSeconds":3,"birthNanoseconds":4}'
    instance = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"
    put("guard_records", "status.json", (
        '{"instance":"%s","revision":7,"desiredEnabled":true,"esConnected":true,"subscriptionsVerified":true,'
        '"productionPolicyInstalled":true,"directoryIndexReady":true,"readiness":"working"}' % instance).encode())
    mount = ('{"instance":"%s","lease":"1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","action":"reserve","path":"/m/x.tvc",'
             '"expected":%s,"readOnlySource":true}' % (instance, node))
    put("guard_records", "mount_request.json", mount.encode())
    put("guard_records", "notices.json", (
        '{"instance":"%s","notices":[{"id":"%s","reason":"change","trashMove":true,'
        '"source":{"path":"/a/b.tvc","node":%s}}],"requiresAcknowledgement":true}' % (instance, instance, node)).encode())
    put("guard_records", "operation_request.json", (
        '{"instance":"%s","expectedRevision":1,"challenge":"%s","peerAuditToken":"AAAAAAAAAAAAAAAAAAAAAA==",'
        '"operation":{"action":"rename","sourcePath":"/a/b.tvc","source":%s,"sourceParent":%s,'
        '"destinationPath":"/a/c.tvc","destinationParent":%s}}' % (instance, instance, node, node, node)).encode())
    selector = b"updateMountedStorage:withReply:"
    body = mount.encode()
    put("guard_records", "request.frame", b"TGQ1" + struct.pack("<QH", 9, len(selector)) + selector +
        struct.pack("<I", len(body)) + body + b"\x00\x01")


# --- APFS containers -------------------------------------------------------

APFS_BLOCK = 4096


def apfs_sign(block):
    """Stores the object checksum (Fletcher-64 over the block from byte 8) in its first 8 bytes."""
    s1 = s2 = 0
    for (word,) in struct.iter_unpack("<I", bytes(block[8:])):
        s1 = (s1 + word) % 0xFFFFFFFF
        s2 = (s2 + s1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    struct.pack_into("<II", block, 0, c1, c2)


def apfs_edit(image, number, change):
    with open(image, "r+b") as f:
        f.seek(number * APFS_BLOCK)
        block = bytearray(f.read(APFS_BLOCK))
        change(block)
        apfs_sign(block)
        f.seek(number * APFS_BLOCK)
        f.write(block)


def apfs_block(image, number):
    with open(image, "rb") as f:
        f.seek(number * APFS_BLOCK)
        return f.read(APFS_BLOCK)


def apfs_queue_one(image):
    """Puts two blocks of the checkpoint data area (used) in the main free queue."""
    desc_base = struct.unpack_from("<Q", apfs_block(image, 0), 112)[0]
    cpm = apfs_block(image, desc_base)
    mappings = {struct.unpack_from("<Q", cpm, 40 + 40 * i + 24)[0]: struct.unpack_from("<Q", cpm, 40 + 40 * i + 32)[0]
                for i in range(struct.unpack_from("<I", cpm, 36)[0])}
    manager = mappings[struct.unpack_from("<Q", apfs_block(image, 0), 152)[0]]
    tree = mappings[struct.unpack_from("<Q", apfs_block(image, manager), 248)[0]]

    def queue(t):
        keys = 56 + struct.unpack_from("<H", t, 40)[0] + struct.unpack_from("<H", t, 42)[0]
        struct.pack_into("<I", t, 36, 1)
        struct.pack_into("<HH", t, 56 + struct.unpack_from("<H", t, 40)[0], 0, 8)
        struct.pack_into("<QQ", t, keys, 1, 100)
        struct.pack_into("<Q", t, 4056 - 8, 2)

    apfs_edit(image, tree, queue)
    apfs_edit(image, manager, lambda s: struct.pack_into("<Q", s, 240, 2))


def apfs_free_map_seeds():
    """Containers of the smallest size mkapfs makes (128 MiB, what the sparse form holds)."""
    with tempfile.TemporaryDirectory() as work:
        for label, args, edit in [("apfs", [], None), ("apfs-case-sensitive", ["-s"], None),
                                  ("apfs-queued", [], apfs_queue_one)]:
            image = os.path.join(work, label + ".img")
            blank(image, (128 << 20) // SECTOR)
            run("mkapfs", *args, image)
            if edit:
                edit(image)
            put("apfs_free_map", label, sparse(image))


def cloud_identity_seeds():
    """Item identities as JSON and as identifiers (base64url, with and without
    padding), and context-action URLs for each action."""
    import base64
    import json
    storage = {"kind": "remoteItem", "provider": "box", "accountID": "acct", "fileID": "f1", "folderID": "d1",
               "parentIdentifier": "tvm-item-v2.root", "name": "Vault.TVA", "isFolder": False, "size": 0,
               "revision": "r1", "metadataRevision": None, "checksum": "c", "modifiedAt": 725846400.5}
    root = {"kind": "providerRoot", "provider": "dropbox", "accountID": "dbid:x", "fileID": "", "folderID": "",
            "parentIdentifier": "", "name": "Dropbox", "isFolder": True, "extra": [1, {"a": None}]}

    def identifier(identity, padded=False):
        text = base64.urlsafe_b64encode(json.dumps(identity).encode()).decode()
        return "tvm-item-v2." + (text if padded else text.rstrip("="))

    for name, identity in [("storage", storage), ("root", root)]:
        put("item_identifier", name + ".json", json.dumps(identity).encode())
        put("item_identifier", name + ".id", identifier(identity).encode())
        put("item_identifier", name + "-padded.id", identifier(identity, True).encode())
    url = "tessarinemount://cloud-context-action?"
    for name, query in [("connect", "action=connectProvider&provider=box"),
                        ("disconnect-all", "action=disconnectAllProviders&provider=icloud"),
                        ("disconnect", "action=disconnectProvider&item=" + identifier(root)),
                        ("log-out", "action=logOutProvider&provider=dropbox&item=" + identifier(root)),
                        ("forget", "action=forgetPassword&item=" + identifier(storage, True)),
                        ("two-actions", "action=connectProvider&action=logOutProvider&provider=b%6Fx&item")]:
        put("context_action", name + ".url", (url + query).encode())


def main():
    if sys.argv[1:] == ["registry"]:
        registry_seeds()
        return 0
    if sys.argv[1:] == ["free_map"]:
        free_map_seeds()
        return 0
    if sys.argv[1:] == ["apfs_free_map"]:
        apfs_free_map_seeds()
        return 0
    if sys.argv[1:] == ["hfsp_free_map"]:
        hfsp_free_map_seeds()
        return 0
    if sys.argv[1:] == ["identity"]:
        cloud_identity_seeds()
        return 0
    if sys.argv[1:] == ["ntfs"]:
        with tempfile.TemporaryDirectory() as work:
            for label, image in ntfs_images(work).items():
                put("ntfs", label, sparse(image))
        return 0
    shutil.rmtree(CORPUS, ignore_errors=True)
    registry_seeds()
    ders = ["rsa2048.spki.der", "dsa1024.spki.der", "rsa2048.pk8.der", "rsa1024e3.pk8.der", "dsa1024.pk8.der"]
    with tempfile.TemporaryDirectory() as work:
        certificates = {}
        for key in ["rsa2048", "dsa1024"]:
            cert = os.path.join(work, key + ".crt")
            run("openssl", "req", "-x509", "-new", "-key", os.path.join(FIXTURES, key + ".pk8.der"), "-keyform",
                "DER", "-subj", "/C=DE/O=Tessarine/CN=Seed " + key, "-days", "3650", "-sha256", "-outform", "DER",
                "-addext", "subjectKeyIdentifier=hash", "-out", cert)
            with open(cert, "rb") as f:
                certificates[key] = f.read()

        for name in ders:
            put("der", name, fixture(name))
        for key, cert in certificates.items():
            put("der", key + ".crt.der", cert)
            put("x509", key + ".crt.der", cert)
        pkcs12_seeds(work)
        for name in ders:
            if name.endswith(".pk8.der"):
                put("pkcs8", name, fixture(name))

        for name, algorithm in [("rsa2048", 1), ("dsa1024", 17)]:
            params, key = key_parts(fixture(name + ".spki.der"), private=False)
            put("pka", name + ".spki", pka_input("publicDer", algorithm, params, key))
        for name, algorithm in [("rsa2048", 1), ("rsa1024e3", 1), ("dsa1024", 17)]:
            params, key = key_parts(fixture(name + ".pk8.der"), private=True)
            put("pka", name + ".pk8", pka_input("privateDer", algorithm, params, key))

        counts = {1: (2, 4), 2: (2, 4), 3: (2, 4), 16: (3, 1), 17: (4, 1), 20: (3, 1)}
        for name in ["pgp_rsa", "pgp_dsa", "pgp_clear"]:
            for kind in ["pub", "sec"]:
                keyring = fixture(f"{name}.{kind}.gpg")
                put("pgp", f"{name}.{kind}", keyring)
                for number, (tag, body) in enumerate(pgp_packets(keyring)):
                    if tag not in (5, 6, 7, 14) or body[0] != 4 or body[5] not in counts:
                        continue
                    algorithm = body[5]
                    public, rest = mpi_area(body[6:], counts[algorithm][0])
                    put("pka", f"{name}.{kind}.{number}.public", pka_input("publicMpis", algorithm, b"", public))
                    if tag in (5, 7) and rest[:1] == b"\x00":  # secret MPIs in clear
                        secret, _ = mpi_area(rest[1:], counts[algorithm][1])
                        put("pka", f"{name}.{kind}.{number}.private",
                            pka_input("privateMpis", algorithm, public, secret))

        # Maps of one, two and three extents, each with a range to map.
        def extent_input(extents, offset, length, container):
            body = b"".join(struct.pack("<QQ", s, n) for s, n in extents) + bytes(16)
            return body + struct.pack("<QQQ", length, offset, container)

        put("extents", "one", extent_input([(131072, 1 << 20)], 4096, 65536, 2 << 20))
        put("extents", "two", extent_input([(131072, 65536), (1 << 20, 65536)], 60000, 10000, 2 << 20))
        put("extents", "three", extent_input([(512, 512), (4096, 0), (8192, 4096)], 0, 4608, 16384))
        extent_map_check_seeds()
        archive_lost_clusters_seeds()
        archive_units_seeds()
        archive_recipients_seeds(work)

        for label, image in fat_images(work).items():
            put("fat", label, sparse(image))
            free_map_seed(label, image)
        for label, image in ntfs_images(work).items():
            put("ntfs", label, sparse(image))
            if label in ("ntfs", "ntfs-files"):
                put("ntfs_inspect", label, sparse(image))
        hfsp_free_map_seeds()
        restart_seeds()
        archive_plain_seeds()
        share_set_seeds()
        pgp_secret_seeds(work)
        private_key_seeds()
        tool_output_seeds()
        guard_records_seeds()
        apfs_free_map_seeds()
        cloud_identity_seeds()

    # TVC headers (current and legacy), key-block backups and archives; the
    # in-use mark's target reads marked headers and the unmarked storages.
    run(SEED_MAKER, CORPUS)
    shutil.copyfile(os.path.join(CORPUS, "archive_fs", "two-files"), os.path.join(CORPUS, "busy_mark", "archive"))
    shutil.copyfile(os.path.join(CORPUS, "tvc_header", "v5-aes-cbc-sha1"),
                    os.path.join(CORPUS, "busy_mark", "tvc-unmarked"))


if __name__ == "__main__":
    sys.exit(main())
