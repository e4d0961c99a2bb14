#pragma once

// The members of an aggregate (a struct of hooks, say) without naming them:
// their number from the largest braced list the type takes, the members
// themselves through a structured binding of that size. Lets a test look at
// every member of a composition, including members added after it was
// written.

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tessarine::testing {
namespace aggregate_detail {

inline constexpr std::size_t kMaxMembers = 64;

// Converts to any member type; only ever named in unevaluated contexts.
struct AnyMember {
    template <class T>
    operator T&() const;
};

template <class T, std::size_t... I>
constexpr bool bracedWith(std::index_sequence<I...>) {
    return requires { T{(void(I), AnyMember{})...}; };
}

// The largest count that works: fewer initializers than members fail too
// where a member is a reference.
template <class T, std::size_t N = kMaxMembers>
constexpr std::size_t memberCount() {
    if constexpr (N == 0 || bracedWith<T>(std::make_index_sequence<N>())) {
        return N;
    } else {
        return memberCount<T, N - 1>();
    }
}

}  // namespace aggregate_detail

// The number of members of the aggregate T.
template <class T>
constexpr std::size_t aggregateMemberCount() {
    static_assert(std::is_aggregate_v<T>, "only an aggregate's members can be counted");
    return aggregate_detail::memberCount<T>();
}

// Calls visit(index, member) for each member of the aggregate `value`, in order.
template <class T, class Visit>
void forEachAggregateMember(T& value, Visit&& visit) {
    constexpr std::size_t count = aggregateMemberCount<std::remove_const_t<T>>();
    static_assert(count > 0 && count < aggregate_detail::kMaxMembers, "more members than forEachAggregateMember takes");
    if constexpr (count == 0) {
    } else if constexpr (count == 1) {
        auto& [f0] = value;
        visit(0, f0);
    } else if constexpr (count == 2) {
        auto& [f0, f1] = value;
        visit(0, f0); visit(1, f1);
    } else if constexpr (count == 3) {
        auto& [f0, f1, f2] = value;
        visit(0, f0); visit(1, f1); visit(2, f2);
    } else if constexpr (count == 4) {
        auto& [f0, f1, f2, f3] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3);
    } else if constexpr (count == 5) {
        auto& [f0, f1, f2, f3, f4] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4);
    } else if constexpr (count == 6) {
        auto& [f0, f1, f2, f3, f4, f5] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5);
    } else if constexpr (count == 7) {
        auto& [f0, f1, f2, f3, f4, f5, f6] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6);
    } else if constexpr (count == 8) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7);
    } else if constexpr (count == 9) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8);
    } else if constexpr (count == 10) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9);
    } else if constexpr (count == 11) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10);
    } else if constexpr (count == 12) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11);
    } else if constexpr (count == 13) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12);
    } else if constexpr (count == 14) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13);
    } else if constexpr (count == 15) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14);
    } else if constexpr (count == 16) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15);
    } else if constexpr (count == 17) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16);
    } else if constexpr (count == 18) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17);
    } else if constexpr (count == 19) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18);
    } else if constexpr (count == 20) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19);
    } else if constexpr (count == 21) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20);
    } else if constexpr (count == 22) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21);
    } else if constexpr (count == 23) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22);
    } else if constexpr (count == 24) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23);
    } else if constexpr (count == 25) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24);
    } else if constexpr (count == 26) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25);
    } else if constexpr (count == 27) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26);
    } else if constexpr (count == 28) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27);
    } else if constexpr (count == 29) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28);
    } else if constexpr (count == 30) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29);
    } else if constexpr (count == 31) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30);
    } else if constexpr (count == 32) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31);
    } else if constexpr (count == 33) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32);
    } else if constexpr (count == 34) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33);
    } else if constexpr (count == 35) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34);
    } else if constexpr (count == 36) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35);
    } else if constexpr (count == 37) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36);
    } else if constexpr (count == 38) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37);
    } else if constexpr (count == 39) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38);
    } else if constexpr (count == 40) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39);
    } else if constexpr (count == 41) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40);
    } else if constexpr (count == 42) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41);
    } else if constexpr (count == 43) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42);
    } else if constexpr (count == 44) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43);
    } else if constexpr (count == 45) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44);
    } else if constexpr (count == 46) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45);
    } else if constexpr (count == 47) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46);
    } else if constexpr (count == 48) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47);
    } else if constexpr (count == 49) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48);
    } else if constexpr (count == 50) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49);
    } else if constexpr (count == 51) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50);
    } else if constexpr (count == 52) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51);
    } else if constexpr (count == 53) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52);
    } else if constexpr (count == 54) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53);
    } else if constexpr (count == 55) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54);
    } else if constexpr (count == 56) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55);
    } else if constexpr (count == 57) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56);
    } else if constexpr (count == 58) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57);
    } else if constexpr (count == 59) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58);
    } else if constexpr (count == 60) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58); visit(59, f59);
    } else if constexpr (count == 61) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58); visit(59, f59); visit(60, f60);
    } else if constexpr (count == 62) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58); visit(59, f59); visit(60, f60); visit(61, f61);
    } else if constexpr (count == 63) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61, f62] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58); visit(59, f59); visit(60, f60); visit(61, f61); visit(62, f62);
    } else if constexpr (count == 64) {
        auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61, f62, f63] = value;
        visit(0, f0); visit(1, f1); visit(2, f2); visit(3, f3); visit(4, f4); visit(5, f5); visit(6, f6); visit(7, f7); visit(8, f8); visit(9, f9); visit(10, f10); visit(11, f11); visit(12, f12); visit(13, f13); visit(14, f14); visit(15, f15); visit(16, f16); visit(17, f17); visit(18, f18); visit(19, f19); visit(20, f20); visit(21, f21); visit(22, f22); visit(23, f23); visit(24, f24); visit(25, f25); visit(26, f26); visit(27, f27); visit(28, f28); visit(29, f29); visit(30, f30); visit(31, f31); visit(32, f32); visit(33, f33); visit(34, f34); visit(35, f35); visit(36, f36); visit(37, f37); visit(38, f38); visit(39, f39); visit(40, f40); visit(41, f41); visit(42, f42); visit(43, f43); visit(44, f44); visit(45, f45); visit(46, f46); visit(47, f47); visit(48, f48); visit(49, f49); visit(50, f50); visit(51, f51); visit(52, f52); visit(53, f53); visit(54, f54); visit(55, f55); visit(56, f56); visit(57, f57); visit(58, f58); visit(59, f59); visit(60, f60); visit(61, f61); visit(62, f62); visit(63, f63);
    }
}

template <class T>
struct IsStdFunction : std::false_type {};
template <class Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};

// Where an empty std::function sits in `value`, searched through its nested
// aggregates: "<outer>#<index>" paths with the member's type, e.g.
// "ApplicationHooks#12 std::function<void ()>" (demangled where the runtime can).
inline std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

template <class T>
void collectEmptyFunctions(const T& value, const std::string& path, std::vector<std::string>& found) {
    forEachAggregateMember(value, [&](std::size_t index, const auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        const std::string where = path + "#" + std::to_string(index);
        if constexpr (IsStdFunction<Member>::value) {
            if (!member) found.push_back(where + " " + demangledTypeName(typeid(Member)));
        } else if constexpr (std::is_aggregate_v<Member> && std::is_class_v<Member>) {
            if constexpr (aggregateMemberCount<Member>() > 0) collectEmptyFunctions(member, where, found);
        }
    });
}

template <class T>
std::vector<std::string> emptyFunctionMembers(const T& value) {
    std::vector<std::string> found;
    collectEmptyFunctions(value, demangledTypeName(typeid(T)), found);
    return found;
}

}  // namespace tessarine::testing
