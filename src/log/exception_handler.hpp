#pragma once
// The completion handler for coroutines started in the background (co_spawn): an exception
// that ends one is logged at ERROR instead of being dropped.

#include <exception>
#include <string_view>

#include "log/log.hpp"

namespace varnhold::log {

// `what` names the coroutine in the line ("HTTP/1.1 reader"); both views must outlive the
// handler (string literals and the component constants do).
inline auto log_exception(std::string_view component, std::string_view what) {
  return [component, what](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error(component, "{} ended by an exception: {}", what, e.what());
    } catch (...) {
      log::error(component, "{} ended by an unknown exception", what);
    }
  };
}

}  // namespace varnhold::log
