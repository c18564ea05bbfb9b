#pragma once
// The step between a door's intake and its answer that may wait: after the route plan, the
// images of a local plan go through the image pipeline. Every routing door calls it once.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/message.hpp"
#include "proxy/plan.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

boost::asio::awaitable<void> prepare_plan(const State& state, RoutePlan& plan, const PlanInput& input,
                                          std::shared_ptr<http::ClientGone> gone);

}  // namespace varnhold::proxy
