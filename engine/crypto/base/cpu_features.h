#pragma once

// Run-time processor features for the accelerated cipher and hash paths.
// TESSARINE_CRYPTO_PORTABLE=1 in the environment turns every one off, so the
// portable code can be tested on any machine. TESSARINE_CRYPTO_WITHOUT names
// single features to hide (a comma list of "avx", "avx2", "avx512", "vaes",
// "gfni", "sha"; hiding AVX hides everything built on it),
// so the paths for processors that lack them run and can be measured here.
bool cryptoPortableForced() noexcept;
bool cpuHasAesNi() noexcept;       // AES-NI with PCLMULQDQ and SSE4.1
bool cpuHasAvx() noexcept;         // AVX (the VEX encoding of the SSE and AES-NI instructions)
bool cpuHasAvx2() noexcept;        // AVX2 (with the operating system saving its registers)
bool cpuHasAvx2Bmi2() noexcept;    // AVX2 with BMI1 and BMI2 (the hash cores' rotations and and-not)
bool cpuHasVaesAvx2() noexcept;    // VAES and VPCLMULQDQ on 256-bit registers
bool cpuHasAvx512() noexcept;      // AVX-512F/BW/VL (with the operating system saving the registers)
bool cpuHasVaesAvx512() noexcept;  // VAES on 512-bit registers (AVX-512F/BW/VL)
bool cpuHasGfniAvx2() noexcept;    // GFNI on 256-bit registers
bool cpuHasShaNi() noexcept;       // SHA extensions with SSE4.1
