#pragma once
// The telemetry record: the car's state as the in-game app reports it in the
// query of a cockpit poll, with defaults and derived values filled in.
#include "util/query.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace kelvora {

// The car's real total distance in km as the simulator keeps it; 0 when unknown.
using OdometerLookup = std::function<double(std::string_view car_id)>;

// Turns the parameters of one cockpit poll into the telemetry record, fields in
// wire order; nullopt when `speed` was not sent. `odometer` is asked only when
// `car_id` is given.
// Throws std::invalid_argument when a value that must be a number or a whole
// number is not one. `trip`, `session_dist` and the switch flags are checked on
// every poll, `odo` whenever the odometer does not supply the distance, the rest
// only when `speed` was sent.
std::optional<boost::json::object> build_telemetry(const QueryParams& params, const OdometerLookup& odometer);

// Half to even on the exact binary value: 0.25 -> 0.2, 2.5 -> 2, 3.5 -> 4.
double round_one_decimal(double value);
double round_whole(double value);

}  // namespace kelvora
