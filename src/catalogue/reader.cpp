/*
 * Small readers over Boost.JSON values that keep a missing member apart from one of the wrong
 * shape. A null pointer passes through as missing and yields nullptr or an empty text, while a
 * present value of the wrong kind throws ShapeError. Calls chain by feeding one result into the
 * next.
 */
#include "catalogue/reader.hpp"

namespace kelvora::catalogue {

const bj::value* get(const bj::value* v, std::string_view key) {
    if (!v) return nullptr;
    const bj::object* o = v->if_object();
    if (!o) throw ShapeError("expected an object before member \"" + std::string(key) + "\"");
    return o->if_contains(key);
}

const bj::object* object_at(const bj::value* v) {
    if (!v) return nullptr;
    const bj::object* o = v->if_object();
    if (!o) throw ShapeError("expected an object");
    return o;
}

const bj::value& must(const bj::value* v) {
    if (!v) throw ShapeError("missing member");
    return *v;
}

const bj::array* array_at(const bj::value* v) {
    if (!v) return nullptr;
    const bj::array* a = v->if_array();
    if (!a) throw ShapeError("expected an array");
    return a;
}

const bj::value* first_of(const bj::value* v) {
    const bj::array* a = array_at(v);
    if (!a) return nullptr;
    // An empty array throws rather than returning nullptr, so a step with no elements is not
    // mistaken for a missing step.
    if (a->empty()) throw ShapeError("empty array where its first element is read");
    return &a->front();
}

std::string_view text(const bj::value* v) {
    if (!v || v->is_null()) return {};
    const bj::string* s = v->if_string();
    if (!s) throw ShapeError("expected a text");
    return *s;
}

}  // namespace kelvora::catalogue
