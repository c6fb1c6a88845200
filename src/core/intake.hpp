#pragma once
// The one intake of phone commands, whichever road they came by.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace kelvora {

class App;

// Names the command, queues it (media or cockpit queue), drops the queued
// commands it supersedes, updates server_state and, for play commands, starts
// the HD preparation. Takes state_lock. A record with neither `action` nor
// `command` given changes nothing.
void queue_incoming_command(App& app, boost::json::object command);

// COCKPIT_ACTIONS membership (the 43 names delivered to the cockpit queue).
bool is_cockpit_action(std::string_view name);

// The volume level of a volume command: value, volume or level (first present),
// 1.0 when absent or unparsable, above 1 a percentage, clamped to 0..1.
double volume_level(const boost::json::object& command);

// A duration: a number, a numeric text, or "m:s" / "h:m:s" with decimal parts.
// nullopt when it does not parse (the duration then stays unchanged).
std::optional<double> parse_duration(const boost::json::value& value);

}  // namespace kelvora
