#include "tarsio/sim/hand_motion.hpp"

#include <array>
#include <cmath>

#include "motion_math.hpp"

namespace tarsio::sim {
namespace {

using namespace motion;
using Quat = std::array<double, 4>;  // w, x, y, z
using Vec = std::array<double, 3>;
using Matrix = std::array<Vec, 3>;

// Seconds for a full turn about the board's z, y and x axes.
constexpr double TURN_Z = 20.0;
constexpr double TURN_Y = 23.0;
constexpr double TURN_X = 26.0;
// The step over which the body rates are taken from the orientation.
constexpr double RATE_STEP = 1e-3;

Quat about(int axis, double angle) {
    Quat q{std::cos(angle / 2), 0.0, 0.0, 0.0};
    q[1 + axis] = std::sin(angle / 2);
    return q;
}

Quat product(const Quat& a, const Quat& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

Quat conjugate(const Quat& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// The board's orientation at `t` seconds: turning about z, then y, then x,
// each at its own rate.
Quat orientation(double t) {
    return product(product(about(2, 2 * PI * t / TURN_Z), about(1, 2 * PI * t / TURN_Y)), about(0, 2 * PI * t / TURN_X));
}

// Columns are the board's axes in the room's frame.
Matrix rotation(const Quat& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {Vec{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            Vec{2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            Vec{2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
}

// A room-frame vector seen from the board.
Vec in_board_frame(const Matrix& r, const Vec& v) {
    return {r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2], r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
            r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2]};
}

// Heading about z, then roll about x (the angle that stays within ±90°),
// then pitch about y: R = Rz(heading) Rx(roll) Ry(pitch). Degrees, heading
// in [0, 360).
Vec euler_of(const Matrix& r) {
    const double roll = std::asin(std::clamp(r[2][1], -1.0, 1.0));
    const double pitch = std::atan2(-r[2][0], r[2][2]);
    double heading = degrees(std::atan2(-r[0][1], r[1][1]));
    if (heading < 0) heading += 360.0;
    if (heading >= 360.0) heading -= 360.0;
    return {heading, degrees(roll), degrees(pitch)};
}

// The body rates in degrees per second: the turn from q(t) to q(t + dt).
Vec body_rates(double t) {
    const Quat step = product(conjugate(orientation(t)), orientation(t + RATE_STEP));
    const double scale = 2.0 / RATE_STEP * (step[0] < 0 ? -1.0 : 1.0);
    return {degrees(step[1] * scale), degrees(step[2] * scale), degrees(step[3] * scale)};
}

}  // namespace

HandMotion::HandMotion(std::uint32_t seed) : random_(seed) {}

Sample HandMotion::at(std::chrono::nanoseconds since_boot) {
    const double t = std::chrono::duration<double>(since_boot).count();
    const auto noisy = [&](Vec v, double sigma) {
        for (double& c : v) c += sigma * noise_(random_);
        return v;
    };
    const Quat q = orientation(t);
    const Matrix r = rotation(q);

    const BoardState board{in_board_frame(r, {0.0, 0.0, GRAVITY}), in_board_frame(r, {FIELD_NORTH, 0.0, FIELD_UP}),
                           body_rates(t), euler_of(r), q};
    return sample_of(board, noisy, since_boot);
}

std::shared_ptr<Chip> chip_in_hand(std::uint32_t seed) {
    auto chip = std::make_shared<Chip>();
    chip->set_motion(std::make_shared<HandMotion>(seed));
    return chip;
}

}  // namespace tarsio::sim
