// The page lookup that both the windows and the local server use: a request
// path to the embedded file it names.
#pragma once

#include "server/assets.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace zx {

// The path without its query; one trailing "/" removed; percent-decoded
// (bytes that are not UTF-8 become U+FFFD). Then, in this order, the path
// as it reads, with ".html" appended, followed by "/index.html", and last
// "index.html" itself. An empty path means "index.html". Never null while
// the table holds "index.html".
const Asset* lookup_page(std::string_view request_path);
// The same lookup over another table (`find` answers exact keys).
const Asset* lookup_page(std::string_view request_path,
                         const std::function<const Asset*(std::string_view key)>& find);

// The key the lookup starts from (decoded, without leading "/"; "" for the root).
std::string page_lookup_key(std::string_view request_path);

}  // namespace zx
