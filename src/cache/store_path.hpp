#pragma once
// Where the cache file lives.

#include <string>
#include <string_view>

namespace varnhold::cache {

// The folder of the cache file for the configured `cache.cache_dir`: the value itself, except
// when unset or the default ".cache/varnhold": then $XDG_CACHE_HOME/varnhold (an absolute
// value only), else ~/.cache/varnhold. Empty when neither the variable nor a home is known.
std::string cache_folder(std::string_view cache_dir);

// The cache file inside cache_folder(cache_dir); empty when the folder is.
std::string cache_file(std::string_view cache_dir);

}  // namespace varnhold::cache
