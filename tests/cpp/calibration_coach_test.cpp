// The calibration coach on scripted samples: stillness, faces, the sphere's
// coverage and fit, disturbances and the advice.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tarsio/calibration_coach.hpp"

namespace {

using tarsio::CalibrationCoach;
using tarsio::Face;
using tarsio::Vector3;

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;
// Nanoseconds in a millisecond: feed() keeps its times in ms and scales them by this just before
// calling the coach, so 10 ms becomes 10'000'000.
constexpr std::int64_t MS = 1'000'000;

struct Sample {
    Vector3 accel, gyro, mag;
};
using Motion = std::function<Sample(double seconds)>;

// A deterministic wiggle of noise size `size`, different for each sample.
float noise(int k, double size) { return static_cast<float>(size * std::sin(k * 12.9898 + 78.233)); }

// `seconds` of `motion` at 100 Hz from `start` ms; returns the next time.
std::int64_t feed(CalibrationCoach& coach, std::int64_t start_ms, double seconds, const Motion& motion) {
    const int n = static_cast<int>(seconds * 100);
    for (int k = 0; k < n; ++k) {
        // The motion's clock starts at zero with each call of feed(), whatever start_ms is; a test
        // that feeds one motion in pieces has to add the offset itself.
        const Sample s = motion(k * 0.01);
        // The wiggle touches x and y of the rate and x and z of the acceleration. The field passes
        // as given; motions that want noise on it add their own.
        const Vector3 gyro{s.gyro.x + noise(k, 0.0003), s.gyro.y + noise(k + 1, 0.0003), s.gyro.z};
        const Vector3 accel{s.accel.x + noise(k + 2, 0.02), s.accel.y, s.accel.z + noise(k + 3, 0.02)};
        coach.update((start_ms + k * 10) * MS, accel, gyro, s.mag);
    }
    // One step past the last sample, so that chained calls go on at 100 Hz without a gap or a
    // repeated timestamp.
    return start_ms + n * 10;
}

const Vector3 BIAS{0.002f, -0.003f, 0.001f};  // rad/s: the zero-rate offset of a resting gyroscope
const Vector3 FIELD{20.0f, 0.0f, -40.0f};     // µT

// Still, with gravity's reaction along `up` (a unit vector).
Motion held(Vector3 up) {
    return [up](double) { return Sample{{9.81f * up.x, 9.81f * up.y, 9.81f * up.z}, BIAS, FIELD}; };
}

TEST(CalibrationCoach, StillnessAndFacesNeedRestAndAnAxis) {
    struct Case {
        const char* name;
        Motion motion;
        bool still;
        bool face_counted;
    };
    // The tilted vector keeps its unit length, so the acceleration stays at 9.81 and only its
    // direction, 25 degrees from +z, can deny the face.
    const float tilt = static_cast<float>(std::sin(25 * DEG)), level = static_cast<float>(std::cos(25 * DEG));
    // In the last two cases the acceleration is that of a board lying flat, so the gyroscope alone
    // has to tell that it moves.
    const std::vector<Case> cases = {
        {"flat and still", held({0, 0, 1}), true, true},
        {"still, 25 degrees off the axis", held({tilt, 0, level}), true, false},
        {"a steady turn about the vertical at 20 deg/s",
         [](double) { return Sample{{0, 0, 9.81f}, {0, 0, static_cast<float>(20 * DEG)}, FIELD}; }, false, false},
        {"shaken",
         [](double t) {
             // A swing of 3 Hz peaking at 5 deg/s (0.087 rad/s) that passes through zero six times
             // a second: single quiet samples must not pass for rest.
             const auto shake = static_cast<float>(5 * DEG * std::sin(2 * PI * 3 * t));
             return Sample{{0, 0, 9.81f}, {shake, BIAS.y, BIAS.z}, FIELD};
         },
         false, false},
    };
    for (const Case& c : cases) {
        CalibrationCoach coach;
        feed(coach, 0, 3.0, c.motion);
        const auto progress = coach.progress();
        EXPECT_EQ(progress.still, c.still) << c.name;
        EXPECT_EQ(progress.faces[static_cast<int>(Face::PlusZ)], c.face_counted) << c.name;
        if (c.still) {
            EXPECT_GE(progress.still_seconds, 2.0) << c.name;
        }
    }
}

TEST(CalibrationCoach, AFaceCountsAfterItsHoldAndStillnessEndsWithAJolt) {
    CalibrationCoach coach;
    std::int64_t t = feed(coach, 0, 1.2, held({0, -1, 0}));
    EXPECT_TRUE(coach.progress().still);
    EXPECT_EQ(coach.progress().current_face, Face::MinusY);
    EXPECT_FALSE(coach.progress().faces[static_cast<int>(Face::MinusY)]);  // 1.2 s: not yet held 1.5 s
    t = feed(coach, t, 0.5, held({0, -1, 0}));
    EXPECT_TRUE(coach.progress().faces[static_cast<int>(Face::MinusY)]);
    // A single sample at 0.2 rad/s (11 deg/s) is enough to end the rest, though the acceleration
    // has not changed. The current face goes with it and becomes empty.
    coach.update(t * MS, {0, -9.81f, 0}, {0.2f, 0, 0}, FIELD);  // a knock
    EXPECT_FALSE(coach.progress().still);
    EXPECT_FALSE(coach.progress().current_face.has_value());
}

// Field samples over the whole sphere (a Fibonacci spiral) around `center`.
Motion turned_through_the_sphere(Vector3 center, float radius, int directions) {
    return [=](double t) {
        // The time picks the direction, 100 per second, so 400 directions take 4 s. Past the end
        // the last one repeats, which keeps z within the sphere.
        const int k = std::min(directions - 1, static_cast<int>(t * 100));
        // Equal steps in z cut a sphere into slices of equal area, which spreads the samples
        // evenly. The half step keeps them off the poles: with 400 directions z runs from 0.99875
        // down to -0.99875 and r stays above zero.
        const double z = 1.0 - 2.0 * (k + 0.5) / directions, r = std::sqrt(1.0 - z * z);
        const double phi = k * PI * (3.0 - std::sqrt(5.0));
        const Vector3 mag{center.x + static_cast<float>(radius * r * std::cos(phi)) + noise(k, 0.3),
                          center.y + static_cast<float>(radius * r * std::sin(phi)) + noise(k + 7, 0.3),
                          center.z + static_cast<float>(radius * z) + noise(k + 9, 0.3)};
        // The rate is 0.37 rad/s, about 21 deg/s, so the board does not count as still while it
        // samples the sphere.
        return Sample{{0, 0, 9.81f}, {0.3f, 0.2f, 0.1f}, mag};
    };
}

TEST(CalibrationCoach, CoverageGrowsOnlyWithNewDirectionsAndTheFitFindsTheSphere) {
    const Vector3 center{10, -5, 20};
    CalibrationCoach coach;
    std::int64_t t = feed(coach, 0, 5.0, [&](double) { return Sample{{0, 0, 9.81f}, BIAS, {37, -5, -16}}; });
    EXPECT_DOUBLE_EQ(coach.progress().mag_coverage, 1.0 / 80);  // one direction, however long
    // (37, -5, -16): the third band from -z, the sector just below +x's.
    const auto one = coach.progress().mag_cells;
    EXPECT_EQ(std::count(one.begin(), one.end(), true), 1);
    // Cells are numbered band * 10 + sector, eight bands of ten. The sample is placed as seen from
    // the origin: z is -16 / 40.6 = -0.39 of its length and its azimuth is -7.7°, in the fifth 36°
    // sector from -180°. Seen from the sphere's centre z would be -36 / 45 = -0.8, a lower band.
    EXPECT_TRUE(one[2 * 10 + 4]);
    EXPECT_FALSE(coach.progress().field_fit.has_value());

    double previous = coach.progress().mag_coverage;
    for (int step = 0; step < 8; ++step) {
        // feed() restarts the motion's clock, so step * 0.5 carries the spiral on: step 3 covers
        // 1.5 to 2 s, about directions 150 to 199. The eight steps together make the full 4 s.
        t = feed(coach, t, 0.5, [&, step](double s) { return turned_through_the_sphere(center, 45, 400)(step * 0.5 + s); });
        EXPECT_GE(coach.progress().mag_coverage, previous);
        previous = coach.progress().mag_coverage;
    }
    const auto progress = coach.progress();
    EXPECT_GT(progress.mag_coverage, 0.9);
    ASSERT_TRUE(progress.field_fit.has_value());
    EXPECT_NEAR(progress.field_fit->center.x, 10, 0.3);
    EXPECT_NEAR(progress.field_fit->center.y, -5, 0.3);
    EXPECT_NEAR(progress.field_fit->center.z, 20, 0.3);
    EXPECT_NEAR(progress.field_fit->radius, 45, 0.3);
    EXPECT_LT(progress.field_fit->rms, 0.5);
}

TEST(CalibrationCoach, AnAddedFieldOrAMovedInclinationIsADisturbance) {
    const Vector3 center{10, -5, 20};
    // The local field: 45 µT, 60° below the horizon, as the board lies flat.
    const auto field_at = [&](double inclination_deg, float extra_z) {
        const double i = inclination_deg * DEG;
        return Vector3{center.x + static_cast<float>(45 * std::cos(i)), center.y,
                       center.z - static_cast<float>(45 * std::sin(i)) + extra_z};
    };
    struct Case {
        const char* name;
        Vector3 field;
        bool disturbed;
    };
    // The magnet's case raises the strength about the centre from 45 to 53.9 µT. The steeper case
    // keeps 45 µT, so just the angle between field and gravity can give it away.
    const std::vector<Case> cases = {
        {"the calibrated field", field_at(60, 0), false},
        {"a magnet adding 10 µT", field_at(60, -10), true},
        {"the same strength, 15° steeper", field_at(75, 0), true},
    };
    for (const Case& c : cases) {
        CalibrationCoach coach;
        // The order matters: the sphere gives the centre, then rest in the clean field gives the
        // inclination that the case's field is compared with. The check between them shows that
        // the clean field raises no alarm by itself.
        std::int64_t t = feed(coach, 0, 4.0, turned_through_the_sphere(center, 45, 400));
        t = feed(coach, t, 2.0, [&](double) { return Sample{{0, 0, 9.81f}, BIAS, field_at(60, 0)}; });
        EXPECT_FALSE(coach.progress().disturbed) << c.name;
        feed(coach, t, 2.0, [&](double) { return Sample{{0, 0, 9.81f}, BIAS, c.field}; });
        EXPECT_EQ(coach.progress().disturbed, c.disturbed) << c.name;
        if (c.disturbed) {
            EXPECT_EQ(coach.progress().advice.rfind("heading unreliable: magnetic disturbance", 0), 0u);
        }
    }
}

// A magnet's 30 µT while the board turns through the sphere again: every
// sample is a disturbance, none enters the fit, whose centre stays put.
TEST(CalibrationCoach, ADisturbedFieldNeverEntersTheFit) {
    const Vector3 center{10, -5, 20};
    CalibrationCoach coach;
    std::int64_t t = feed(coach, 0, 4.0, turned_through_the_sphere(center, 45, 400));
    ASSERT_TRUE(coach.progress().field_fit.has_value());
    const Vector3 before = coach.progress().field_fit->center;
    // Seen from the centre already fitted, the samples' strength now runs from 15 to 75 µT instead
    // of staying near 45.
    const Vector3 moved{center.x + 30, center.y, center.z};
    t = feed(coach, t, 4.0, turned_through_the_sphere(moved, 45, 400));
    EXPECT_TRUE(coach.progress().disturbed);
    const Vector3 during = coach.progress().field_fit->center;
    // A fit that took these samples in would drift towards the magnet's 30 µT; 1 µT is the most it
    // may move.
    EXPECT_LE(std::hypot(during.x - before.x, during.y - before.y, during.z - before.z), 1.0);
    feed(coach, t, 1.0, turned_through_the_sphere(center, 45, 400));
    EXPECT_FALSE(coach.progress().disturbed);  // the magnet gone
}

// The field as a board turned flat about z sees it: one circle.
Motion turned_flat_about_z(Vector3 center) {
    return [=](double t) {
        // One turn in 8 s is 45 deg/s. The horizontal part is 22.5 µT and turns against the board,
        // hence the minus sign in y below, while z stays near 20 - 39.0 = -19.0.
        const double turn = 2.0 * PI * t / 8.0, horizontal = 45 * std::cos(60 * DEG);
        const int k = static_cast<int>(t * 100);
        const Vector3 mag{center.x + static_cast<float>(horizontal * std::cos(turn)) + noise(k, 0.3),
                          center.y - static_cast<float>(horizontal * std::sin(turn)) + noise(k + 7, 0.3),
                          center.z - static_cast<float>(45 * std::sin(60 * DEG)) + noise(k + 9, 0.3)};
        return Sample{{0, 0, 9.81f}, {0, 0, static_cast<float>(2.0 * PI / 8.0)}, mag};
    };
}

// The most common first move, a turn flat about z, gives no fit: its samples
// span no sphere. The sphere then does, and the board flat and still in the
// clean field is not disturbed: the inclination is taken against the new fit.
TEST(CalibrationCoach, ATurnAboutOneAxisGivesNoFitAndTheSphereThenHoldsNoDisturbance) {
    const Vector3 center{10, -5, 20};
    const Vector3 flat_field{center.x + static_cast<float>(45 * std::cos(60 * DEG)), center.y,
                             center.z - static_cast<float>(45 * std::sin(60 * DEG))};
    CalibrationCoach coach;
    std::int64_t t = feed(coach, 0, 8.0, turned_flat_about_z(center));
    EXPECT_GT(coach.progress().mag_coverage, 0.05);  // directions were seen ...
    EXPECT_FALSE(coach.progress().field_fit.has_value());  // ... but on one circle
    // Rest before there is a fit. Seen from the origin this field dips by 30° (19.0 down, 32.9
    // across), from the sphere's centre by 60°; an inclination kept from here would make the final
    // rest look disturbed.
    t = feed(coach, t, 3.0, [&](double) { return Sample{{0, 0, 9.81f}, BIAS, flat_field}; });
    t = feed(coach, t, 4.0, turned_through_the_sphere(center, 45, 400));
    ASSERT_TRUE(coach.progress().field_fit.has_value());
    EXPECT_NEAR(coach.progress().field_fit->center.z, 20, 0.5);
    EXPECT_NEAR(coach.progress().field_fit->radius, 45, 0.5);
    feed(coach, t, 3.0, [&](double) { return Sample{{0, 0, 9.81f}, BIAS, flat_field}; });
    EXPECT_TRUE(coach.progress().still);
    EXPECT_FALSE(coach.progress().disturbed);
}

TEST(CalibrationCoach, TheChipsAccelerometerAtThreeHasAllItsFaces) {
    CalibrationCoach coach;
    feed(coach, 0, 4.0, held({0, 0, 1}));
    const auto one = coach.progress().faces;
    EXPECT_EQ(std::count(one.begin(), one.end(), true), 1);
    coach.setLevels(tarsio::CalibrationStatus{3, 3, 3, 3});
    const auto faces = coach.progress().faces;
    EXPECT_EQ(std::count(faces.begin(), faces.end(), true), 6);
    EXPECT_EQ(coach.progress().advice, "fully calibrated: save the profile");
}

TEST(CalibrationCoach, AdviceLeadsFromStillnessThroughTheFacesToTheSphere) {
    CalibrationCoach coach;
    EXPECT_EQ(coach.progress().advice, "hold the board still for a few seconds");
    std::int64_t t = feed(coach, 0, 3.5, held({0, 0, 1}));
    EXPECT_EQ(coach.progress().advice, "hold the board still with its +x face up");  // the first missing
    const std::vector<Vector3> ups = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}};
    for (const Vector3& up : ups) {
        // Off every axis and turning at 0.5 rad/s, so the rest and face of the previous hold end
        // before the next begins.
        t = feed(coach, t, 0.3, [](double) { return Sample{{5, 5, 5}, {0.5f, 0, 0}, FIELD}; });  // turning over
        t = feed(coach, t, 3.0, held(up));
    }
    EXPECT_EQ(coach.progress().faces, (std::array<bool, 6>{true, true, true, true, true, true}));
    EXPECT_EQ(coach.progress().advice, "turn it slowly through the parts of the sphere still missing");
    // The restored profile's advice takes the place of the sphere's, and full levels in turn take
    // the place of both.
    coach.profileRestored();
    EXPECT_EQ(coach.progress().advice, "profile restored: tilt the board a little so the magnetometer picks up");
    coach.setLevels({3, 3, 3, 3});
    EXPECT_EQ(coach.progress().advice, "fully calibrated: save the profile");
    EXPECT_EQ(coach.progress().levels->sys, 3);
}

}  // namespace
