/*
 * Collects the k points of a threshold scheme and rebuilds the secret from them. After
 * shareset_create the caller sets the prime and adds points until shareset_add_point returns 0;
 * only a full set can be reconstructed.
 */
#include "engine/crypto/sharing/share_set.h"

#include "engine/crypto/base/secure_memory.h"

namespace {

constexpr int kReconstructionFailed = 52;

}  // namespace

int shareset_create(ShareSet** set, uint64_t k) {
    *set = static_cast<ShareSet*>(secure_alloc_zeroed(sizeof(ShareSet)));
    if (!*set) return 2;
    bignum_init(&(*set)->prime);
    // Keeps the size multiplication below from wrapping to a small allocation.
    if (k > SIZE_MAX / sizeof(SharePoint)) {
        shareset_free(set);
        return 2;
    }
    if (k > 0) {
        (*set)->points = static_cast<SharePoint*>(secure_alloc_zeroed(sizeof(SharePoint) * k));
        if (!(*set)->points) {
            shareset_free(set);
            return 2;
        }
    }
    (*set)->capacity = k;
    (*set)->count = 0;
    return 0;
}

int shareset_add_point(ShareSet* set, const bignum* x, const bignum* y) {
    // With k = 2 the first point returns 1, the second 0, and a third also 0 without being stored.
    if (set->count >= set->capacity) return 0;
    for (uint64_t i = 0; i < set->count; ++i)
        if (bignum_compare(&set->points[i].x, x) == 0) return 4;
    SharePoint& point = set->points[set->count];
    // The count moves only after both copies succeed, so a failed slot is reused by the next call.
    if (bignum_copy(&point.x, x) != 0 || bignum_copy(&point.y, y) != 0) {
        bignum_free(&point.x);
        bignum_free(&point.y);
        return 3;
    }
    ++set->count;
    return set->count < set->capacity ? 1 : 0;
}

// S = Σ_i y_i · Π_(q≠i) x_q · (x_q − x_i)^-1 mod p.
int shareset_reconstruct(ShareSet* set, uint8_t* out, size_t n) {
    // Missing points would read as (0, 0) and silently give a wrong secret.
    if (set->capacity == 0 || set->count != set->capacity) return kReconstructionFailed;
    if (n > INT32_MAX / 8 || bignum_bit_length(&set->prime) != static_cast<int32_t>(8 * n + 8))
        return kReconstructionFailed;
    const bignum* p = &set->prime;
    scoped_bignum sum, term, difference;
    if (bignum_set_word(&sum.n, 0) != 0) return kReconstructionFailed;
    for (uint64_t i = set->capacity; i-- > 0;) {
        if (bignum_set_word(&term.n, 1) != 0) return kReconstructionFailed;
        for (uint64_t q = set->capacity; q-- > 0;) {
            if (q == i) continue;
            // Points (1, 5) and (2, 7) lie on 3 + 2x: 5·2·(2−1)^-1 + 7·1·(1−2)^-1 = 10 − 7 = 3.
            // Congruent x values have no inverse and fail here.
            if (bignum_mod_sub(&difference.n, &set->points[q].x, &set->points[i].x, p) != 0 ||
                bignum_mod_inverse(&difference.n, &difference.n, p) != 0 ||
                bignum_mod_mul(&term.n, &term.n, &set->points[q].x, p) != 0 ||
                bignum_mod_mul(&term.n, &term.n, &difference.n, p) != 0)
                return kReconstructionFailed;
        }
        if (bignum_mod_mul(&term.n, &term.n, &set->points[i].y, p) != 0 ||
            bignum_mod_add(&sum.n, &sum.n, &term.n, p) != 0)
            return kReconstructionFailed;
    }
    bignum_to_bytes(out, n, &sum.n);
    return 0;
}

int shareset_free(ShareSet** set) {
    if (!*set) return 0;
    ShareSet* s = *set;
    if (s->points) {
        // Runs to capacity, not count; unused slots are still zeroed from allocation.
        for (uint64_t i = 0; i < s->capacity; ++i) {
            bignum_free(&s->points[i].x);
            bignum_free(&s->points[i].y);
        }
        secure_free(s->points);
    }
    bignum_free(&s->prime);
    secure_free(s);
    *set = nullptr;
    return 0;
}
