/*
 * Turns one cockpit poll's query into the telemetry object. Params indexes the query once against
 * the sorted PARAMETER_NAMES table. Typed getters then apply defaults and aliases, and throw
 * std::invalid_argument on malformed text. build_telemetry reads the every-poll fields and the
 * odometer before it checks for speed, so their errors surface on every poll. It then lets the
 * add_* helpers emplace their groups in wire order. Rounding goes through fixed-notation text,
 * which rounds the exact binary value half to even.
 */
#include "core/telemetry.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvora {

namespace bj = boost::json;

namespace {

// Every parameter the record reads, aliases included, sorted for lookup.
// clang-format off
constexpr std::string_view PARAMETER_NAMES[] = {
    "abs", "abs_off", "ambient", "battery", "brake", "cam", "camera", "car_id",
    "clock", "cruise_active", "drs", "engine", "extra_a", "extra_b", "extra_c", "extra_d",
    "extra_e", "extra_f", "fog_front", "fog_rear", "fuel", "gas", "gear", "glow_plug",
    "handbrake", "headlights", "high_beam", "low_beam", "max_fuel", "max_rpm", "odo", "oil",
    "oil_press", "oil_temp", "pit", "rpm", "seatbelt", "session_dist", "signals", "speed",
    "speed_limiter_active", "tc_debug", "tc_off", "tcs", "time", "trip", "turbo", "water",
    "water_temp", "wipers"};
// clang-format on
static_assert(std::is_sorted(std::begin(PARAMETER_NAMES), std::end(PARAMETER_NAMES)));
// Doubles as the "not a parameter" slot returned by parameter_slot.
constexpr std::size_t PARAMETER_COUNT = std::size(PARAMETER_NAMES);

// Binary search over the sorted table: "gear" gives its index, and an unlisted name such as "foo"
// gives PARAMETER_COUNT.
std::size_t parameter_slot(std::string_view name) {
    const auto* it = std::lower_bound(std::begin(PARAMETER_NAMES), std::end(PARAMETER_NAMES), name);
    return it != std::end(PARAMETER_NAMES) && *it == name ? static_cast<std::size_t>(it - PARAMETER_NAMES)
                                                          : PARAMETER_COUNT;
}

// Typed reads of the poll's query. The query is indexed once (first non-empty
// value of each name), since a poll reads some sixty values out of ~45 pairs.
// An alias is read only when the parameter itself was not sent; a value sent but
// malformed is an error, never a fallback.
class Params {
public:
    // Keeps a pointer to each value, not a copy. Later pairs for a name that is already filled are
    // ignored, and unlisted names are dropped.
    explicit Params(const QueryParams& params) {
        for (const auto& [name, value] : params.pairs()) {
            std::size_t slot = parameter_slot(name);
            if (slot < PARAMETER_COUNT && !values_[slot]) values_[slot] = &value;
        }
    }

    // The alias is consulted only when `name` itself is absent, never when it is present but empty
    // or malformed.
    const std::string* text(std::string_view name, std::string_view alias = {}) const {
        const std::string* v = get(name);
        if (!v && !alias.empty()) v = get(alias);
        return v;
    }
    std::string text_or(std::string_view name, std::string_view fallback, std::string_view alias = {}) const {
        const std::string* v = text(name, alias);
        return v ? *v : std::string(fallback);
    }
    bool has(std::string_view name) const { return get(name) != nullptr; }

    // Absent gives the fallback and unparsable text throws: no "speed" gives 0.0, while
    // "speed=abc" throws.
    double number(std::string_view name, double fallback, std::string_view alias = {}) const {
        const std::string* v = text(name, alias);
        if (!v) return fallback;
        std::optional<double> n = parse_number(*v);
        if (!n) throw std::invalid_argument("cockpit poll: " + std::string(name) + " is not a number");
        return *n;
    }
    std::int64_t whole(std::string_view name, std::int64_t fallback, std::string_view alias = {}) const {
        const std::string* v = text(name, alias);
        if (!v) return fallback;
        std::optional<long long> n = parse_integer(*v);
        if (!n) throw std::invalid_argument("cockpit poll: " + std::string(name) + " is not a whole number");
        return *n;
    }
    // Any nonzero whole number is true, so "2" is true and "0" is false; text that is not a whole
    // number throws through whole().
    bool flag(std::string_view name) const { return whole(name, 0) != 0; }

private:
    // Only names of PARAMETER_NAMES are ever asked for.
    const std::string* get(std::string_view name) const {
        std::size_t slot = parameter_slot(name);
        return slot < PARAMETER_COUNT ? values_[slot] : nullptr;
    }

    std::array<const std::string*, PARAMETER_COUNT> values_{};
};

// A rounded or cut value as a JSON integer; values beyond 64 bits are refused
// rather than wrapped.
std::int64_t to_whole(double value, std::string_view name) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The upper bound is exclusive because 2^63 itself does not fit in int64.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        throw std::invalid_argument("cockpit poll: " + std::string(name) + " is out of range");
    // The cast truncates toward zero, so callers round or truncate first to pick the direction.
    return static_cast<std::int64_t>(value);
}

// Read on every poll, with or without speed.
struct EveryPoll {
    double trip = 0.0;
    double session_dist = 0.0;
    bool extra[6] = {};
    bool cruise_active = false;
    bool speed_limiter_active = false;
    bool fog_front = false;
    bool fog_rear = false;
};

// Same order as EveryPoll::extra, which add_switches relies on when it writes the flags back out.
constexpr const char* EXTRA_NAMES[6] = {"extra_a", "extra_b", "extra_c", "extra_d", "extra_e", "extra_f"};

// Read even when speed is absent, so a malformed value in one of these fields throws on every
// poll.
EveryPoll read_every_poll(const Params& p) {
    EveryPoll e;
    e.trip = p.number("trip", 0.0);
    e.session_dist = p.number("session_dist", 0.0);
    for (int i = 0; i < 6; ++i) e.extra[i] = p.flag(EXTRA_NAMES[i]);
    e.cruise_active = p.flag("cruise_active");
    e.speed_limiter_active = p.flag("speed_limiter_active");
    e.fog_front = p.flag("fog_front");
    e.fog_rear = p.flag("fog_rear");
    return e;
}

// The simulator's own distance when it knows the car; else the game's odo;
// else what was driven in this session.
double odometer_value(const Params& p, const EveryPoll& e, const OdometerLookup& odometer) {
    // The odometer lookup runs only when car_id was sent. A result of 0 or less counts as unknown.
    double real = 0.0;
    if (const std::string* car = p.text("car_id")) real = odometer(*car);
    if (real > 0) {
        // For example, 12000.5 km from the simulator plus 3.2 of session_dist gives 12003.7.
        double total = real + e.session_dist;
        if (!std::isfinite(total)) throw std::invalid_argument("cockpit poll: session_dist is out of range");
        return total;
    }
    // Parsed only on this path, so a malformed odo throws only when the simulator gives no
    // distance.
    double odo = p.number("odo", 0.0);
    if (odo > 0) return odo;
    return e.session_dist;
}

// Fuel above the tank size is taken to be a percentage already.
std::int64_t fuel_percentage(double fuel, double max_fuel) {
    // For example, fuel 25 with a tank of 50 gives 50, fuel 80 with a tank of 50 gives 80, and
    // fuel 150 with a tank of 50 gives 150, capped to 100. Only the upper bound is clamped.
    double pct = fuel <= max_fuel ? round_whole(fuel / max_fuel * 100) : round_whole(fuel);
    if (pct > 100) pct = 100;
    return to_whole(pct, "fuel");
}

void add_drivetrain(bj::object& o, const Params& p) {
    o.emplace("speed", p.number("speed", 0.0));
    o.emplace("rpm", p.number("rpm", 0.0));
    o.emplace("max_rpm", p.number("max_rpm", 8000.0));
    o.emplace("gear", p.text_or("gear", "N"));
    double fuel = p.number("fuel", 0.0);
    double max_fuel = p.number("max_fuel", 50.0);
    // Replaced before the division in fuel_percentage, so the division never uses zero or a
    // negative tank. The corrected value is also the one written out.
    if (max_fuel <= 0) max_fuel = 50.0;
    o.emplace("fuel", fuel);
    o.emplace("max_fuel", max_fuel);
    o.emplace("fuel_pct", fuel_percentage(fuel, max_fuel));
    o.emplace("water_temp", p.number("water_temp", 90.0, "water"));
    o.emplace("oil_temp", p.number("oil_temp", 90.0, "oil"));
    o.emplace("turbo", p.number("turbo", 0.0));
}

void add_lights(bj::object& o, const Params& p) {
    o.emplace("signals", p.whole("signals", 0));
    std::int64_t headlights = p.whole("headlights", 0);
    o.emplace("headlights", headlights);
    // These are only defaults: headlights 1 turns on low, 2 turns on high, and 3 turns on both. An
    // explicit low_beam or high_beam overrides them.
    o.emplace("low_beam", p.whole("low_beam", headlights == 1 || headlights == 3 ? 1 : 0));
    o.emplace("high_beam", p.whole("high_beam", headlights == 2 || headlights == 3 ? 1 : 0));
    o.emplace("wipers", p.whole("wipers", 0));
}

// `abs`/`tcs` of "2" mean switched off unless the game says so explicitly.
bool switched_off(const Params& p, std::string_view level, std::string_view off) {
    // An explicit off flag wins. Otherwise the raw text must be exactly "2", so "2.0" or " 2" does
    // not count, even though whole() would accept some of them.
    if (p.has(off)) return p.flag(off);
    const std::string* text = p.text(level);
    return text && *text == "2";
}

void add_assists(bj::object& o, const Params& p) {
    o.emplace("engine_running", p.flag("engine"));
    o.emplace("pit_limiter", p.flag("pit"));
    o.emplace("drs", p.flag("drs"));
    o.emplace("abs", p.whole("abs", 0));
    o.emplace("abs_off", switched_off(p, "abs", "abs_off"));
    o.emplace("tcs", p.whole("tcs", 0));
    o.emplace("tc_off", switched_off(p, "tcs", "tc_off"));
    o.emplace("glow_plug", p.whole("glow_plug", 0));
    o.emplace("tc_debug", p.text_or("tc_debug", ""));
    o.emplace("car_id", p.text_or("car_id", ""));
    o.emplace("camera", p.whole("camera", 0, "cam"));
    o.emplace("handbrake", p.flag("handbrake"));
}

void add_cabin(bj::object& o, const Params& p, const EveryPoll& e, double odometer_km) {
    o.emplace("ambient_temp", p.whole("ambient", 18));
    // Takes the alias "time" only when "clock" is absent. The value is passed through as text,
    // without parsing.
    o.emplace("clock", p.text_or("clock", "12:00", "time"));
    o.emplace("trip_km", round_one_decimal(e.trip));
    o.emplace("total_odo", round_one_decimal(odometer_km));
    o.emplace("seatbelt", p.whole("seatbelt", 0));
    // Truncated toward zero before the range check: 87.9 becomes 87 and -0.5 becomes 0.
    o.emplace("gas", to_whole(std::trunc(p.number("gas", 0.0)), "gas"));
    o.emplace("brake", to_whole(std::trunc(p.number("brake", 0.0)), "brake"));
    bool engine = p.flag("engine");
    // The default depends on whether the engine is running: 14.2 when "engine" is nonzero, 12.4
    // otherwise.
    o.emplace("battery_volt", round_one_decimal(p.number("battery", engine ? 14.2 : 12.4)));
    o.emplace("oil_pressure", round_one_decimal(p.number("oil_press", engine ? 2.0 : 0.0)));
}

void add_switches(bj::object& o, const EveryPoll& e) {
    for (int i = 0; i < 6; ++i) o.emplace(EXTRA_NAMES[i], e.extra[i]);
    o.emplace("cruise_active", e.cruise_active);
    o.emplace("speed_limiter_active", e.speed_limiter_active);
    o.emplace("fog_front", e.fog_front);
    o.emplace("fog_rear", e.fog_rear);
    // Derived: true when either fog lamp is on.
    o.emplace("fog_lights", e.fog_front || e.fog_rear);
}

// printf-style fixed formatting rounds the exact binary value half to even;
// reading the text back gives the rounded double.
double round_fixed(double value, int decimals) {
    // Fixed notation of the largest double needs just over 300 characters, so this buffer fits any
    // finite value.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // Infinity and NaN fail here or produce nothing to read back, and are returned unchanged.
    if (r.ec != std::errc()) return value;
    double out = value;
    // Starting from `value` keeps a result if the read-back fails. For example, 0.35 is stored
    // just below 0.35, so it formats as "0.3" and reads back as 0.3.
    std::from_chars(buf, r.ptr, out);
    return out;
}

}  // namespace

double round_one_decimal(double value) {
    return round_fixed(value, 1);
}
double round_whole(double value) {
    return round_fixed(value, 0);
}

std::optional<bj::object> build_telemetry(const QueryParams& params, const OdometerLookup& odometer) {
    Params p(params);
    EveryPoll every = read_every_poll(p);
    // Runs before the speed check, so the odometer file may be read even on polls that return
    // nullopt.
    double odometer_km = odometer_value(p, every, odometer);
    if (!p.has("speed")) return std::nullopt;

    bj::object o;
    // 47 = 10 + 5 + 12 + 9 + 11, the members emplaced by the five helpers below. No key repeats,
    // so every emplace inserts.
    o.reserve(47);
    add_drivetrain(o, p);
    add_lights(o, p);
    add_assists(o, p);
    add_cabin(o, p, every, odometer_km);
    add_switches(o, every);
    return o;
}

}  // namespace kelvora
