/*
 * Keeps one exact-path handler map per method; lookups name GET, POST or HEAD, and any other
 * method finds nothing.
 */
#include "http/route_table.hpp"

#include <stdexcept>

namespace kelvora::http {

void RouteTable::add(Map& map, std::string path, Handler h) {
    // A second handler for the same method and path throws instead of replacing the first.
    if (!map.emplace(path, std::move(h)).second) throw std::logic_error("route registered twice: " + path);
}

const Handler* RouteTable::find(std::string_view method, const std::string& path) const {
    const Map* map = method == "GET" ? &get_ : method == "POST" ? &post_ : method == "HEAD" ? &head_ : nullptr;
    if (!map) return nullptr;
    auto it = map->find(path);
    return it == map->end() ? nullptr : &it->second;
}

}  // namespace kelvora::http
