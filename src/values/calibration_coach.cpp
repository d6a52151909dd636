// The calibration coach: stillness from the gyroscope's half-second means,
// faces from gravity while still, the magnetometer's coverage of the sphere
// and a least-squares sphere fit, disturbances against that fit.
#include "tarsio/calibration_coach.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarsio {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEGREE = PI / 180.0;

// Stillness as ArduPilot takes it: consecutive 0.5 s gyroscope means within
// 0.1 °/s. The accelerometer's means must agree too, and the rate be small,
// so that a steady turn is not taken for stillness.
constexpr std::int64_t WINDOW_NS = 500'000'000;
constexpr double GYRO_AGREEMENT = 0.1 * DEGREE;  // rad/s
constexpr double GYRO_AT_REST = 5.0 * DEGREE;     // rad/s, beyond any zero-rate offset
constexpr double ACCEL_AGREEMENT = 0.2;           // m/s²
constexpr double GYRO_JOLT = 2.0 * DEGREE;        // a sample this far from the last mean ends stillness
constexpr std::int64_t GYRO_REST_NS = 3'000'000'000;  // still this long, the chip has what it needs of the gyroscope
constexpr double ACCEL_JOLT = 1.0;                // m/s²
// Faces as PX4 counts them, a little stricter.
constexpr double FACE_ANGLE = 20.0 * DEGREE;
constexpr std::int64_t FACE_HOLD_NS = 1'500'000'000;
// The magnetometer as ArduPilot's compass calibration takes it.
constexpr double SAMPLE_SPACING = 6.0 * DEGREE;
constexpr std::size_t MAX_FIELD_SAMPLES = 400;
constexpr std::size_t SAMPLES_FOR_FIT = 30;
constexpr int CELLS = 80;  // 8 bands of equal height in z, 10 sectors each: equal areas
// The field's samples span the sphere in three dimensions: their scatter's
// thinnest direction holds a tenth of its widest (a circle's holds none).
constexpr double SPHERE_FLATNESS = 0.1;
constexpr double GOOD_FIT_RMS = 1.6;  // µT
constexpr double GOOD_FIT_MIN_RADIUS = 15.0, GOOD_FIT_MAX_RADIUS = 95.0;  // µT
constexpr double MAGNITUDE_DISTURBANCE = 0.15;
constexpr double INCLINATION_DISTURBANCE = 10.0 * DEGREE;
constexpr double COVERAGE_FOR_FIELD = 0.25;
// Samples since the chip's magnetometer reached 3 that give the field's
// strength before a fit does.
constexpr int SAMPLES_FOR_REFERENCE = 10;

struct Vec {
    double x = 0.0, y = 0.0, z = 0.0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(Vec a) { return std::sqrt(dot(a, a)); }
Vec vec(const Vector3& v) { return {v.x, v.y, v.z}; }

double angle_between(Vec a, Vec b) {
    const double n = norm(a) * norm(b);
    return n > 0.0 ? std::acos(std::clamp(dot(a, b) / n, -1.0, 1.0)) : 0.0;
}

// The face whose axis gravity's reaction (the accelerometer at rest) lies within FACE_ANGLE of.
std::optional<Face> face_of(Vec up) {
    const double n = norm(up);
    if (n <= 0.0) return std::nullopt;
    const double components[3] = {up.x / n, up.y / n, up.z / n};
    for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(components[axis]) >= std::cos(FACE_ANGLE)) {
            return static_cast<Face>(2 * axis + (components[axis] > 0.0 ? 0 : 1));
        }
    }
    return std::nullopt;
}

int cell_of(Vec direction) {
    const double n = norm(direction);
    const double z = std::clamp(direction.z / n, -1.0, 1.0);
    const int band = std::min(7, static_cast<int>((z + 1.0) / 2.0 * 8.0));
    const double longitude = std::atan2(direction.y, direction.x) + PI;
    const int sector = std::min(9, static_cast<int>(longitude / (2.0 * PI) * 10.0));
    return band * 10 + sector;
}

Vec mean_of(const std::vector<Vec>& samples) {
    Vec sum;
    for (const Vec& m : samples) sum = sum + m;
    return sum * (1.0 / static_cast<double>(samples.size()));
}

// The smallest eigenvalue of the samples' scatter about their mean, over
// the largest: near 0 when they lie in one plane (a board turned about one
// axis gives a circle), about 1 when they cover the sphere.
double flatness(const std::vector<Vec>& samples) {
    const Vec mean = mean_of(samples);
    double c[3][3] = {};
    for (const Vec& m : samples) {
        const double d[3] = {m.x - mean.x, m.y - mean.y, m.z - mean.z};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) c[i][j] += d[i] * d[j];
        }
    }
    // The eigenvalues of a symmetric 3×3 matrix in closed form.
    const double p1 = c[0][1] * c[0][1] + c[0][2] * c[0][2] + c[1][2] * c[1][2];
    const double q = (c[0][0] + c[1][1] + c[2][2]) / 3.0;
    const double p2 = std::pow(c[0][0] - q, 2) + std::pow(c[1][1] - q, 2) + std::pow(c[2][2] - q, 2) + 2.0 * p1;
    const double p = std::sqrt(p2 / 6.0);
    if (!(p > 0.0)) return 1.0;  // a scatter alike in every direction
    double b[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) b[i][j] = (c[i][j] - (i == j ? q : 0.0)) / p;
    }
    const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                       b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                       b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    const double phi = std::acos(std::clamp(det / 2.0, -1.0, 1.0)) / 3.0;
    const double largest = q + 2.0 * p * std::cos(phi);
    const double smallest = q + 2.0 * p * std::cos(phi + 2.0 * PI / 3.0);
    return largest > 0.0 ? std::max(0.0, smallest) / largest : 0.0;
}

// |m − c|² = r²  ⇔  m·m = 2 m·c + (r² − c·c): linear least squares in c and
// d = r² − c·c, on the samples taken about their mean (well conditioned
// whatever the offset); nothing while they do not span the sphere.
std::optional<FieldFit> fit_sphere(const std::vector<Vec>& all) {
    if (flatness(all) < SPHERE_FLATNESS) return std::nullopt;
    const Vec mean = mean_of(all);
    std::vector<Vec> samples;
    samples.reserve(all.size());
    for (const Vec& m : all) samples.push_back(m - mean);
    double a[4][5] = {};
    for (const Vec& m : samples) {
        const double row[4] = {2.0 * m.x, 2.0 * m.y, 2.0 * m.z, 1.0};
        const double b = dot(m, m);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) a[i][j] += row[i] * row[j];
            a[i][4] += row[i] * b;
        }
    }
    for (int col = 0; col < 4; ++col) {  // Gaussian elimination with partial pivoting
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        if (std::fabs(a[pivot][col]) < 1e-9) return std::nullopt;  // the samples span no sphere
        std::swap(a[col], a[pivot]);
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            const double f = a[r][col] / a[col][col];
            for (int k = col; k < 5; ++k) a[r][k] -= f * a[col][k];
        }
    }
    const Vec center{a[0][4] / a[0][0], a[1][4] / a[1][1], a[2][4] / a[2][2]};
    const double squared = a[3][4] / a[3][3] + dot(center, center);
    if (!(squared > 0.0)) return std::nullopt;
    const double radius = std::sqrt(squared);
    double residuals = 0.0;
    for (const Vec& m : samples) residuals += std::pow(norm(m - center) - radius, 2);
    const float rms = static_cast<float>(std::sqrt(residuals / static_cast<double>(samples.size())));
    const Vec found = center + mean;
    return FieldFit{{static_cast<float>(found.x), static_cast<float>(found.y), static_cast<float>(found.z)},
                    static_cast<float>(radius), rms};
}

bool good(const FieldFit& fit) {
    return fit.rms <= GOOD_FIT_RMS && fit.radius >= GOOD_FIT_MIN_RADIUS && fit.radius <= GOOD_FIT_MAX_RADIUS;
}

struct Window {
    std::int64_t start = 0;
    Vec gyro, accel;
    int samples = 0;
    Vec mean_gyro() const { return gyro * (1.0 / samples); }
    Vec mean_accel() const { return accel * (1.0 / samples); }
};

}  // namespace

struct CalibrationCoach::State {
    Window window;
    std::optional<Window> previous;  // the last complete window
    bool still = false;
    std::int64_t still_since = 0;
    std::optional<Face> held_face;
    std::int64_t face_since = 0;
    std::array<bool, 6> faces{};
    bool gyro_rested = false;
    std::vector<Vec> field_samples;
    double strength_sum = 0.0;  // the field's strength over the samples since the last restart, µT
    int strength_samples = 0;
    std::optional<FieldFit> fit;
    std::optional<double> reference_inclination;
    bool magnitude_disturbed = false;
    bool inclination_disturbed = false;
    std::optional<CalibrationStatus> levels;
    bool mag_level_fell = false;  // the chip's magnetometer level fell from 3 and has not come back
    std::optional<std::size_t> restored_at;  // field samples when a profile was restored
    std::int64_t now = 0;
    Vec accel;

    void update(std::int64_t time_ns, Vec a, Vec g, Vec m) {
        now = time_ns;
        accel = a;
        follow_stillness(time_ns, a, g);
        follow_faces(time_ns, a);
        follow_field(m);
    }

    void follow_stillness(std::int64_t time_ns, Vec a, Vec g) {
        if (previous && (norm(g - previous->mean_gyro()) > GYRO_JOLT || norm(a - previous->mean_accel()) > ACCEL_JOLT)) {
            still = false;
        }
        if (window.samples == 0) window.start = time_ns;
        window.gyro = window.gyro + g;
        window.accel = window.accel + a;
        ++window.samples;
        if (time_ns - window.start < WINDOW_NS) return;
        const bool agrees = previous && norm(window.mean_gyro() - previous->mean_gyro()) <= GYRO_AGREEMENT &&
                            norm(window.mean_accel() - previous->mean_accel()) <= ACCEL_AGREEMENT &&
                            norm(window.mean_gyro()) <= GYRO_AT_REST;
        if (agrees && !still) {
            still = true;
            still_since = previous->start;
        } else if (!agrees) {
            still = false;
        }
        previous = window;
        window = Window{};
    }

    // A face held since stillness began counts from then: stillness is known
    // only once its second window ends.
    void follow_faces(std::int64_t time_ns, Vec a) {
        const std::optional<Face> face = still ? face_of(a) : std::nullopt;
        if (face != held_face) {
            face_since = held_face ? time_ns : still_since;
            held_face = face;
        }
        if (held_face && time_ns - face_since >= FACE_HOLD_NS) faces[static_cast<std::size_t>(*held_face)] = true;
        if (still && time_ns - still_since >= GYRO_REST_NS) gyro_rested = true;
    }

    Vec center() const { return fit ? vec(fit->center) : Vec{}; }

    // The sphere the field should lie on: the fit, once it is good; before
    // that, while the chip's magnetometer is at 3 (its outputs then carry its
    // own compensation, centred on zero), the field's mean strength since.
    std::optional<FieldFit> reference() const {
        if (fit && good(*fit)) return fit;
        if (!levels || levels->mag != 3 || strength_samples < SAMPLES_FOR_REFERENCE) return std::nullopt;
        return FieldFit{{0.0f, 0.0f, 0.0f}, static_cast<float>(strength_sum / strength_samples), 0.0f};
    }

    // New directions refine the fit. A sample off the reference sphere's
    // radius, or off the inclination taken at rest, is a disturbance and
    // never enters the fit.
    void follow_field(Vec m) {
        const std::optional<FieldFit> sphere = reference();
        const Vec c = sphere ? vec(sphere->center) : center();
        if (sphere) {
            magnitude_disturbed = std::fabs(norm(m - c) - sphere->radius) > MAGNITUDE_DISTURBANCE * sphere->radius;
            if (still) {  // only at rest does the accelerometer show gravity
                const double inclination = angle_between(m - c, accel);
                if (!reference_inclination && !magnitude_disturbed) reference_inclination = inclination;
                inclination_disturbed = reference_inclination &&
                                        std::fabs(inclination - *reference_inclination) > INCLINATION_DISTURBANCE;
            }
        }
        if (magnitude_disturbed || inclination_disturbed) return;
        strength_sum += norm(m);
        ++strength_samples;
        const bool new_direction = std::none_of(field_samples.begin(), field_samples.end(), [&](Vec s) {
            return angle_between(s - c, m - c) < SAMPLE_SPACING;
        });
        if (!new_direction || field_samples.size() >= MAX_FIELD_SAMPLES) return;
        field_samples.push_back(m);
        if (field_samples.size() >= SAMPLES_FOR_FIT) {
            const bool was_good = fit && good(*fit);
            fit = fit_sphere(field_samples);
            if (!was_good && fit && good(*fit)) reference_inclination.reset();  // taken again against the fit
        }
    }

    // The chip changed its own compensation (its level moved, or a profile
    // was written): samples from before it no longer lie on the same sphere.
    void restart_field() {
        field_samples.clear();
        strength_sum = 0.0;
        strength_samples = 0;
        fit.reset();
        reference_inclination.reset();
        magnitude_disturbed = inclination_disturbed = false;
    }

    std::array<bool, CELLS> seen_cells() const {
        std::array<bool, CELLS> seen{};
        const Vec c = center();
        for (const Vec& s : field_samples) {
            if (norm(s - c) > 0.0) seen[static_cast<std::size_t>(cell_of(s - c))] = true;
        }
        return seen;
    }

    bool waiting_after_restore() const {
        if (!restored_at) return false;
        if (levels && levels->mag > 0) return false;
        return field_samples.size() < *restored_at + 3;  // it has not turned yet
    }

    std::string advice(double coverage) const {
        if (magnitude_disturbed || inclination_disturbed) {
            return "heading unreliable: magnetic disturbance; move away from metal, magnets and motors";
        }
        if (mag_level_fell) {
            return "heading unreliable: the chip's magnetometer level fell from 3, as near a magnetic disturbance; "
                   "move away from metal, magnets and motors";
        }
        if (levels && levels->isFullyCalibrated()) return "fully calibrated: save the profile";
        if (waiting_after_restore()) return "profile restored: tilt the board a little so the magnetometer picks up";
        if (!gyro_rested && !(levels && levels->gyro == 3)) return "hold the board still for a few seconds";
        const auto missing = std::find(faces.begin(), faces.end(), false);
        if (missing != faces.end()) {
            const auto face = static_cast<Face>(missing - faces.begin());
            return std::string("hold the board still with its ") + faceName(face) + " face up";
        }
        if (coverage < COVERAGE_FOR_FIELD || !fit || !good(*fit)) {
            return "turn it slowly through the parts of the sphere still missing";
        }
        return "keep moving it gently until the system level reaches 3";
    }
};

const char* faceName(Face face) noexcept {
    static constexpr const char* NAMES[] = {"+x", "-x", "+y", "-y", "+z", "-z"};
    return NAMES[static_cast<int>(face)];
}

CalibrationCoach::CalibrationCoach() : state_(std::make_unique<State>()) {}
CalibrationCoach::~CalibrationCoach() = default;
CalibrationCoach::CalibrationCoach(CalibrationCoach&&) noexcept = default;
CalibrationCoach& CalibrationCoach::operator=(CalibrationCoach&&) noexcept = default;

void CalibrationCoach::update(std::int64_t time_ns, const Vector3& accel, const Vector3& gyro, const Vector3& mag) {
    state_->update(time_ns, vec(accel), vec(gyro), vec(mag));
}

void CalibrationCoach::update(std::int64_t time_ns, const BNO055::AllData& sample) {
    update(time_ns, sample.accel, sample.gyro, sample.mag);
}

void CalibrationCoach::update(std::int64_t time_ns, const BNO055::RawSensorData& sample) {
    update(time_ns, sample.accel, sample.gyro, sample.mag);
}

// The chip's accelerometer at 3 has seen its faces, whether or not the
// coach saw each held long enough: the two agree on them.
// The field starts again whenever the chip's magnetometer level moves.
void CalibrationCoach::setLevels(const CalibrationStatus& levels) {
    State& s = *state_;
    const std::optional<std::uint8_t> mag_before = s.levels ? std::optional<std::uint8_t>(s.levels->mag) : std::nullopt;
    s.levels = levels;
    if (levels.accel == 3) s.faces.fill(true);
    if (mag_before && *mag_before != levels.mag) s.restart_field();
    if (mag_before == 3 && levels.mag < 3) s.mag_level_fell = true;
    if (levels.mag == 3) s.mag_level_fell = false;
}

void CalibrationCoach::profileRestored() {
    state_->restart_field();
    state_->restored_at = 0;
}

CoachProgress CalibrationCoach::progress() const {
    const State& s = *state_;
    CoachProgress p;
    p.still = s.still;
    p.still_seconds = s.still ? static_cast<double>(s.now - s.still_since) * 1e-9 : 0.0;
    p.faces = s.faces;
    p.current_face = s.held_face;
    p.mag_cells = s.seen_cells();
    p.mag_coverage = static_cast<double>(std::count(p.mag_cells.begin(), p.mag_cells.end(), true)) / p.mag_cells.size();
    p.field_fit = s.fit;
    p.disturbed = s.magnitude_disturbed || s.inclination_disturbed || s.mag_level_fell;
    p.advice = s.advice(p.mag_coverage);
    p.levels = s.levels;
    return p;
}

}  // namespace tarsio
