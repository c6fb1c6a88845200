#pragma once
// Reading members out of documents we do not control (page data, Data API
// answers). A missing member reads as its default; a member that is present but
// of a kind its path cannot use throws ShapeError, and the caller decides what
// that costs (a whole page, one step, one optional picture).
#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora::catalogue {

namespace bj = boost::json;

class ShapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Member `key` of `v`; nullptr when `v` is nullptr or has no such member.
// Throws when `v` is present but not an object (null included).
const bj::value* get(const bj::value* v, std::string_view key);

// Follows a chain of members: at(v, "a", "b") is get(get(v, "a"), "b").
template <class... Keys>
const bj::value* at(const bj::value* v, std::string_view key, Keys... more) {
    const bj::value* m = get(v, key);
    if constexpr (sizeof...(more) == 0) return m;
    else return at(m, more...);
}

// The object at `v`; nullptr when missing. Throws when present but not an object.
const bj::object* object_at(const bj::value* v);

// `v` itself; throws when it is missing (for paths read all or nothing).
const bj::value& must(const bj::value* v);

// The array at `v`; nullptr when missing. Throws when present but not an array.
const bj::array* array_at(const bj::value* v);

// The first element of the array at `v` (a "runs" step): nullptr when missing;
// throws when not an array or empty.
const bj::value* first_of(const bj::value* v);

// Texts at a leaf: missing or null read as empty; another kind throws.
std::string_view text(const bj::value* v);

// The first of two texts that is non-empty (the second read only when needed).
template <class F>
std::string_view first_text(std::string_view a, F&& second) {
    return a.empty() ? std::string_view(second()) : a;
}

}  // namespace kelvora::catalogue
