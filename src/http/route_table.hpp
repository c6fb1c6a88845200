#pragma once
// One table of {method, path, handler}. Paths match exactly and case-sensitively.
#include "http/message.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvora::http {

// A handler returns the whole reply or throws; the frame turns a throw into 500.
using Handler = std::function<Reply(const Request&)>;

class RouteTable {
public:
    void get(std::string path, Handler h) { add(get_, std::move(path), std::move(h)); }
    void post(std::string path, Handler h) { add(post_, std::move(path), std::move(h)); }
    void head(std::string path, Handler h) { add(head_, std::move(path), std::move(h)); }

    // nullptr when no route of that method claims the path.
    const Handler* find(std::string_view method, const std::string& path) const;

private:
    using Map = std::unordered_map<std::string, Handler>;
    static void add(Map& map, std::string path, Handler h);
    Map get_, post_, head_;
};

}  // namespace kelvora::http
