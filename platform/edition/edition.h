#pragma once

namespace tessarine {

// The build edition. localReader opens storages read-only and refuses every
// operation that would change one.
enum class Edition { full, localReader };

// Defined once per executable by the edition object library it links.
Edition buildEdition() noexcept;

}  // namespace tessarine
