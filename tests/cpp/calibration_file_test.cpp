// The calibration file: saving, loading, failures that must not lose a
// previous file, and automatic load and save.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "eventually.hpp"
#include "os/atomic_file.hpp"
#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = OffsetsBlock;
using std::chrono::milliseconds;

// Each test gets a running simulated device and an empty directory of its own. The device is a
// member with an initialiser, so it has started before the constructor body makes the directory,
// and the destructor body removes the directory while the device still exists.
struct CalibrationFile : testing::Test {
    CalibrationFile() {
        // Process id and test name keep test processes that run side by side apart; the rm clears
        // what an earlier process with the same id may have left.
        dir = testing::TempDir() + "tarsio-cal-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
        path = dir + "/imu.cal";
    }
    ~CalibrationFile() override { static_cast<void>(std::system(("rm -rf '" + dir + "'").c_str())); }

    static void write_file(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read_file(const std::string& file) {
        // A missing file reads as empty, not as a failure; the loops that wait for a save rely on
        // that.
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Puts `block` into the chip's offsets registers directly.
    // A worker's own Config bracket may have the chip switching modes: each write is
    // given until the chip answers it.
    void chip_offsets(const Block& block) {
        const std::uint8_t config = 0x00, ndof = 0x0C;
        const auto written = [&](std::uint8_t reg, const std::uint8_t* data, std::size_t size) {
            return test::eventually([&] { return sim->chip->write(reg, data, size) == sim::Outcome::Ok; });
        };
        // The offsets are written in Config mode (0x00) and the chip then goes back to NDOF
        // (0x0C); the pauses give it time for each switch. A failed ASSERT_TRUE leaves this helper
        // but not the test that called it.
        ASSERT_TRUE(written(0x3D, &config, 1));
        std::this_thread::sleep_for(milliseconds(25));
        ASSERT_TRUE(written(0x55, block.data(), block.size()));
        ASSERT_TRUE(written(0x3D, &ndof, 1));
        std::this_thread::sleep_for(milliseconds(10));
    }
    // Counts every entry but . and .., hidden files and directories included, so a temporary left
    // behind shows whatever its name is.
    int files_in_dir() const {
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
        EXPECT_TRUE(listing);
        int n = 0;
        while (listing) {
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            n += name != "." && name != "..";
        }
        return n;
    }

    std::unique_ptr<test::SimDevice> sim = test::started_device();
    std::string dir;
    std::string path;
};

// A profile a chip could hold: small positive fields, told apart by `base`.
Block pattern(std::uint8_t base) {
    Block block{};
    // Sets the low byte of each little-endian field and leaves the high byte 0. The largest base
    // used, 0xA0, reaches 0xA0 + 20 = 180 in the last field, well inside the narrowest span of
    // 960.
    for (std::size_t i = 0; i < block.size(); i += 2) block[i] = static_cast<std::uint8_t>(base + i);
    return block;
}

// Little-endian two's complement: -16000 becomes 0xC180 and is stored as 80 C1. Field 10, the
// last, takes bytes 20 and 21.
void put_field(Block& block, std::size_t field, int value) {
    const auto bits = static_cast<std::uint16_t>(value);
    block[2 * field] = static_cast<std::uint8_t>(bits & 0xFF);
    block[2 * field + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// The span of each field as the data sheet gives it, in register order.
constexpr std::pair<const char*, int> SPANS[] = {
    {"accel_offset_x", 16000}, {"accel_offset_y", 16000}, {"accel_offset_z", 16000}, {"mag_offset_x", 6400},
    {"mag_offset_y", 6400},    {"mag_offset_z", 6400},    {"gyro_offset_x", 32000},  {"gyro_offset_y", 32000},
    {"gyro_offset_z", 32000},  {"accel_radius", 1000},    {"mag_radius", 960},
};

TEST_F(CalibrationFile, SaveLoadAndReconnectCarryTheSameBlock) {
    const Block block = pattern(0x30);
    chip_offsets(block);
    ASSERT_TRUE(sim->device.saveCalibrationFile(path));
    EXPECT_EQ(read_file(path), Bytes(block.begin(), block.end()));
    EXPECT_EQ(sim->log.count("Successfully saved calibration to: " + path), 1);
    EXPECT_EQ(files_in_dir(), 1);  // no temporary left behind

    sim->chip->power_cycle();
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(sim->device.loadCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Successfully loaded calibration from: " + path), 1);
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0x30);
    sim->chip->power_cycle();  // configuration lost again: the reconnect must bring the block back
    std::this_thread::sleep_for(milliseconds(30));
    // No load is called here, so the forced reconnect itself has to write the block. The 22
    // registers 0x55 to 0x6A are then read back one by one.
    const Bytes restored = [&] {
        test::writes_of_forced_reconnect(*sim);
        Bytes out;
        for (std::uint8_t r = 0x55; r <= 0x6A; ++r) out.push_back(sim->chip->peek(0, r));
        return out;
    }();
    EXPECT_EQ(restored, Bytes(block.begin(), block.end()));
}

// A file is outside input: one that cannot be a profile of this chip never
// reaches it, and the chip keeps the profile it has.
TEST_F(CalibrationFile, FilesThatHoldNoProfileAreRefusedAndTheChipKeepsItsOwn) {
    const Block held = pattern(0x10);
    sim->device.setSensorOffsets(held);
    const std::string size_message = "Invalid calibration file size (expected 22 bytes): " + path;
    Bytes longer(held.begin(), held.end());
    longer.push_back(0);
    const std::string text = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
    Bytes random(22);
    // mt19937 gives the same numbers for seed 55 on all platforms, so the message below can name
    // the value: the first bytes are CD 9A, read as 0x9ACD, which is -25907.
    std::mt19937 generator(55);
    for (std::uint8_t& byte : random) byte = static_cast<std::uint8_t>(generator());
    struct Case {
        const char* name;
        Bytes contents;
        std::string message;
    };
    // The size is checked before the contents: the whole text is refused for its length, its first
    // 22 bytes for their first field, where the letters ro read as 0x6F72 = 28530.
    const Case cases[] = {
        {"short", Bytes(21, 0x01), size_message},
        {"a byte longer", longer, size_message},
        {"a text file", Bytes(text.begin(), text.end()), size_message},
        {"22 random bytes", random, "Not a calibration profile (accel_offset_x -25907 is outside -16000..16000): " + path},
        {"22 bytes of text", Bytes(text.begin(), text.begin() + 22),
         "Not a calibration profile (accel_offset_x 28530 is outside -16000..16000): " + path},
    };
    for (const Case& c : cases) {
        write_file(path, c.contents);
        sim->log.clear();
        // Cleared per case, so that an empty trace afterwards proves the refusal came before any
        // access to the chip.
        sim->chip->clear_trace();
        EXPECT_FALSE(sim->device.loadCalibrationFile(path)) << c.name;
        ASSERT_EQ(sim->log.lines().size(), 1u) << c.name;
        EXPECT_EQ(sim->log.lines()[0], (test::LogRecorder::Line{LogLevel::Error, c.message})) << c.name;
        EXPECT_TRUE(sim->chip->trace().empty()) << c.name;
    }
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(sim->chip->peek(0, 0x55 + i), held[i]);
}

// Every field may reach its span's ends; one count beyond either is refused by name.
TEST_F(CalibrationFile, EachFieldIsHeldToItsSpan) {
    Block edges{};
    // Even fields get their lower end and odd ones their upper end, so one load covers both signs:
    // accel_offset_x -16000, accel_offset_y 16000.
    for (std::size_t i = 0; i < std::size(SPANS); ++i) put_field(edges, i, i % 2 ? SPANS[i].second : -SPANS[i].second);
    write_file(path, Bytes(edges.begin(), edges.end()));
    ASSERT_TRUE(sim->device.loadCalibrationFile(path));
    // Register 0x6A holds the last byte, the high one of mag_radius: -960 is 0xFC40, so 0xFC.
    EXPECT_EQ(sim->chip->peek(0, 0x6A), edges[21]);
    for (std::size_t i = 0; i < std::size(SPANS); ++i) {
        for (const int beyond : {SPANS[i].second + 1, -SPANS[i].second - 1}) {
            // Starting from the accepted block leaves one field out of its span, so the message
            // has to name that one. For accel_offset_x the values tried are 16001 and -16001.
            Block block = edges;
            put_field(block, i, beyond);
            write_file(path, Bytes(block.begin(), block.end()));
            sim->log.clear();
            EXPECT_FALSE(sim->device.loadCalibrationFile(path)) << SPANS[i].first;
            const std::string limit = std::to_string(SPANS[i].second);
            EXPECT_EQ(sim->log.count("Not a calibration profile (" + std::string(SPANS[i].first) + " " +
                                     std::to_string(beyond) + " is outside -" + limit + ".." + limit + "): " + path),
                      1);
        }
    }
}

TEST_F(CalibrationFile, EmptyPathAndMissingDirectoryFailToOpen) {
    EXPECT_FALSE(sim->device.loadCalibrationFile(""));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: : No such file or directory"), 1);
    EXPECT_FALSE(sim->device.saveCalibrationFile(""));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: : No such file or directory"), 1);

    sim->chip->clear_trace();
    const std::string nowhere = dir + "/no/such/dir/imu.cal";
    EXPECT_FALSE(sim->device.saveCalibrationFile(nowhere));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: " + nowhere + ": No such file or directory"), 1);
    // The offsets were read first, with the chip switched to Config and back.
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), (std::vector<std::string>{"W3D=00", "W3D=0C"}));
    EXPECT_FALSE(sim->device.loadCalibrationFile(nowhere));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: " + nowhere + ": No such file or directory"), 1);
}

TEST_F(CalibrationFile, ReadOnlyDirectoryFailsToOpen) {
    // Root ignores permission bits, but not a read-only file system.
    const std::string read_only = "/proc/tarsio-imu.cal";
    EXPECT_FALSE(sim->device.saveCalibrationFile(read_only));
    const std::string failed = "Failed to open calibration file for writing: " + read_only + ": ";
    const auto lines = sim->log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const test::LogRecorder::Line& line) {
                  return line.second.rfind(failed, 0) == 0 && line.second.size() > failed.size();
              }),
              1);
}

mode_t mode_of(const std::string& file) {
    // lstat looks at the entry itself, so a link is seen as a link. If it fails, the zeroed mode
    // comes back, which matches no file type.
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode;
}

// Runs `check` as a user who is not root (nobody, when the test runs as
// root, in a child process that owns the test's directory): root may write
// any file. The check's result, false when it could not run.
bool as_unprivileged(const std::string& dir, const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    constexpr uid_t NOBODY = 65534;
    // The directory and the files in it change owner, so that the child is refused by a file's
    // mode and not by its ownership.
    if (std::system(("chown -R 65534:65534 '" + dir + "'").c_str()) != 0) return false;
    // The child is a copy: what the check changes in memory, log lines and failed expectations
    // included, is lost with it. Only the bool comes back, as the exit status, so a check has to
    // do all its comparing itself.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        const bool dropped = ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file the caller may not write (mode 0444) stays as it is, as an open for
// writing would leave it, although its directory would allow the rename.
TEST_F(CalibrationFile, AFileTheCallerMayNotWriteIsNotReplaced) {
    const Bytes old(22, 0x3C);
    write_file(path, old);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    chip_offsets(pattern(0x01));
    // The log is counted inside the check, since in a child the lines never reach this process.
    const bool refused = as_unprivileged(dir, [&] {
        return !sim->device.saveCalibrationFile(path) && read_file(path) == old &&
               sim->log.count("Failed to open calibration file for writing: " + path + ": Permission denied") == 1;
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(mode_of(path) & 07777, 0444u);
}

TEST_F(CalibrationFile, SaveWithoutAChipLeavesTheOldFileAlone) {
    const Bytes old(22, 0x5A);
    write_file(path, old);
    // The offsets are read from the chip before the file is opened, so without a chip the save
    // ends before it touches the old profile.
    test::unplug(*sim->chip);
    EXPECT_FALSE(sim->device.saveCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Failed to retrieve offsets. Sensor might not be configured."), 1);
    EXPECT_EQ(read_file(path), old);
}

TEST_F(CalibrationFile, WriteFailureAfterOpeningKeepsTheOldFile) {
    const Bytes old(22, 0x6B);
    write_file(path, old);
    chip_offsets(pattern(0x01));
    // A file-size limit makes the write itself fail once the file is open.
    struct sigaction ignore {}, previous {};
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
    // write fail with an error the save can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    // 10 of the 22 bytes fit. Just the soft limit is lowered, which may be raised again without
    // privileges.
    tiny.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool saved_ok = sim->device.saveCalibrationFile(path);
    // Limit and signal go back before the expectations, because both hold for the whole process,
    // including a file the test output may go to.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(files_in_dir(), 1);
    EXPECT_EQ(sim->log.count("Successfully saved calibration to: " + path), 0);
}

TEST_F(CalibrationFile, BeginWithAMissingFileStillSucceeds) {
    sim->device.enableAutoCalibration(path);
    EXPECT_TRUE(sim->device.begin(OpMode::NDOF));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: " + path + ": No such file or directory"), 1);
}

TEST_F(CalibrationFile, BeginLoadsTheFileWhenAutoCalibrationIsOn) {
    const Block block = pattern(0x70);
    write_file(path, Bytes(block.begin(), block.end()));
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0x70);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    sim->device.disableAutoCalibration();
    sim->chip->clear_trace();
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    for (const auto& w : test::acked_writes(sim->chip->trace())) EXPECT_NE(w, "W55=[22]");
}

TEST_F(CalibrationFile, WorkerSavesOnceWhenFullyCalibratedUntilTheNextBegin) {
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));  // arms it
    const Block first = pattern(0x10);
    chip_offsets(first);
    sim::Sample s;
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The callback does nothing; the worker does the saving on its own. The file is replaced
    // whole, so 22 bytes mean that the save is complete, and a missing file counts as 0 bytes.
    while (read_file(path).size() != 22 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(read_file(path), Bytes(first.begin(), first.end()));
    // Done: new offsets and a new path do not cause another save.
    chip_offsets(pattern(0x90));
    sim->device.stopAsyncReading();
    sim->device.disableAutoCalibration();
    const std::string other = dir + "/other.cal";
    // A new path without another begin() does not arm the save again.
    sim->device.enableAutoCalibration(other);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    // About 20 periods at 100 Hz, in which a save would have had its chance.
    std::this_thread::sleep_for(milliseconds(200));
    sim->device.stopAsyncReading();
    EXPECT_EQ(sim->log.count("Sensor fully calibrated. Auto-saving calibration offsets..."), 1);
    EXPECT_TRUE(read_file(other).empty());
}

TEST_F(CalibrationFile, AutoSaveSurvivesAFailingStatusRead) {
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    ASSERT_TRUE(sim->device.startAsyncReading(50.0, [](const BNO055::AllData&) {}));
    // The chip vanishes before the test has set full calibration. 400 ms are 20 periods at 50 Hz,
    // time for a status read to fail.
    test::unplug(*sim->chip);
    std::this_thread::sleep_for(milliseconds(400));
    // unplug() is undone by hand: the chip answers again and the bus can be opened again. Not
    // until then is the status set to full calibration, so the save has to come after the outage.
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    sim::Sample s;
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path).size() != 22 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    sim->device.stopAsyncReading();
    EXPECT_EQ(read_file(path).size(), 22u);
    // Shows that the outage was really met by a read; without it the test would prove nothing
    // about failures.
    EXPECT_GE(sim->log.count("I2C/UART read failed permanently"), 1);
}


// Special files in place of the profile: each one is refused before anything
// reaches the chip, and none of them blocks the call.
TEST_F(CalibrationFile, OnlyRegularFilesAreLoaded) {
    const std::string fifo = dir + "/fifo.cal", zero = dir + "/zero.cal", socket_path = dir + "/socket.cal";
    // Opening a FIFO for reading waits for a writer, and /dev/zero never ends: a plain open and
    // read would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    sim->chip->clear_trace();
    for (const std::string& special : {fifo, zero, socket_path, dir}) {
        EXPECT_FALSE(sim->device.loadCalibrationFile(special));
        EXPECT_EQ(sim->log.count("Calibration file is not a regular file: " + special), 1);
    }
    EXPECT_TRUE(sim->chip->trace().empty());
    ::close(sock);

    // The automatic load in begin() refuses the FIFO in the same way, which makes this path's
    // second message, and begin() still succeeds.
    sim->device.enableAutoCalibration(fifo);
    EXPECT_TRUE(sim->device.begin(OpMode::NDOF));
    EXPECT_EQ(sim->log.count("Calibration file is not a regular file: " + fifo), 2);

    // What a link leads to decides: one to a regular file is loaded.
    const std::string link = dir + "/link.cal";
    const Block linked = pattern(0x3C);
    write_file(path, Bytes(linked.begin(), linked.end()));
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_TRUE(sim->device.loadCalibrationFile(link));
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0x3C);
}

TEST_F(CalibrationFile, AnyNameTheFileSystemTakesSaves) {
    // 250 characters leave 5 of the 255 that common Linux file systems allow, too few for a
    // temporary named by appending a longer suffix to the file's name.
    const std::string longest = dir + "/" + std::string(250, 'c');
    ASSERT_TRUE(sim->device.saveCalibrationFile(longest));
    EXPECT_EQ(read_file(longest).size(), 22u);
    EXPECT_EQ(files_in_dir(), 1);
}

TEST_F(CalibrationFile, NewFilesGetTheUsualModeLessTheUmask) {
    // New files start from 0644, not 0666: umask 002 would turn 0666 into 0664, but 0644 is
    // expected. Umask 077 leaves 0600.
    for (const auto& [umask_bits, expected] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0644}}) {
        const std::string file = dir + "/mode-" + std::to_string(umask_bits) + ".cal";
        // The umask belongs to the whole process and is put back before ASSERT_TRUE can leave the
        // test.
        const mode_t previous = ::umask(umask_bits);
        const bool saved = sim->device.saveCalibrationFile(file);
        ::umask(previous);
        ASSERT_TRUE(saved);
        EXPECT_EQ(mode_of(file) & 07777, expected) << std::oct << umask_bits;
    }
}

// A link to something that is not a regular file is replaced by a new file,
// whose mode is never copied from a device.
TEST_F(CalibrationFile, SavingOverALinkToADeviceReplacesTheLink) {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    const mode_t previous = ::umask(022);
    ASSERT_TRUE(sim->device.saveCalibrationFile(path));
    ::umask(previous);
    // mode_of does not follow links, so this is the new file at the path itself; the device behind
    // the old link is checked below to be still a device.
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0644u);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/zero")));
    EXPECT_EQ(read_file(path).size(), 22u);
}

// As editors do: the link stays, its target is replaced whole and keeps its
// mode, and the temporary lives beside the target, not beside the link.
TEST_F(CalibrationFile, SavingThroughALinkReplacesItsTarget) {
    const std::string elsewhere = dir + "/profiles";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string target = elsewhere + "/imu.cal";
    write_file(target, Bytes(22, 0x01));
    // 0640 differs from the 0644 of a new file, so the mode found later can only have come from
    // the old target.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A relative link counts from its own directory, not from the directory the test runs in, and
    // the save has to resolve it so.
    ASSERT_EQ(::symlink("profiles/imu.cal", path.c_str()), 0);
    const Block block = pattern(0x40);
    chip_offsets(block);
    ASSERT_TRUE(sim->device.saveCalibrationFile(path));
    EXPECT_TRUE(S_ISLNK(mode_of(path)));
    EXPECT_EQ(read_file(target), Bytes(block.begin(), block.end()));
    EXPECT_EQ(mode_of(target) & 07777, 0640u);
    EXPECT_EQ(files_in_dir(), 2);  // the link and the target's directory
}

TEST_F(CalibrationFile, SpecialFilesAreNeverSavedOver) {
    const std::string fifo = dir + "/fifo.cal";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const auto& [special, reason] : {std::pair{fifo, ": File exists"}, {dir, ": Is a directory"}}) {
        EXPECT_FALSE(sim->device.saveCalibrationFile(special));
        EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: " + special + reason), 1);
    }
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
}

TEST_F(CalibrationFile, PathsWithANulByteAreRefusedWhole) {
    // C calls end a path at the NUL, so an unchecked one would act on imu.cal.
    const std::string whole = path + std::string(1, '\0') + ".other";
    sim->chip->clear_trace();
    EXPECT_FALSE(sim->device.saveCalibrationFile(whole));
    // A file now exists at the shortened path, so a load cut at the NUL would find something to
    // open and log another message.
    write_file(path, Bytes(22, 0x12));
    EXPECT_FALSE(sim->device.loadCalibrationFile(whole));
    EXPECT_EQ(sim->log.count("Calibration file path contains a NUL byte"), 2);
    EXPECT_TRUE(sim->chip->trace().empty());
    EXPECT_EQ(files_in_dir(), 1);
}

TEST_F(CalibrationFile, SavingAnIncompleteCalibrationWarnsWithTheLevels) {
    sim::Sample s;
    // 0x3D is 00 11 11 01 in bits, two for each level.
    s.calib_stat = 0x3D;  // sys 0, gyro 3, accel 3, mag 1
    sim->chip->set_sample(s);
    EXPECT_TRUE(sim->device.saveCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Saving a calibration that is not complete (sys 0, gyro 3, accel 3, mag 1): " + path), 1);
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    sim->log.clear();
    EXPECT_TRUE(sim->device.saveCalibrationFile(path));
    for (const auto& line : sim->log.lines()) EXPECT_NE(line.first, LogLevel::Warning) << line.second;
}

// A directory that does not exist yet: the chip is bracketed once for its
// offsets, later periods retry only the file, and the failure is logged at
// first and then once a minute. Once the directory appears the same offsets
// are saved.
TEST_F(CalibrationFile, FailingAutoSaveRetriesTheFileAloneAndLogsRarely) {
    const std::string later = dir + "/later";
    const std::string file = later + "/imu.cal";
    sim->device.enableAutoCalibration(file);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    const Block block = pattern(0x21);
    chip_offsets(block);
    sim::Sample s;
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    sim->chip->clear_trace();
    // begin() has already logged the missing file when it tried to load it; the counts below start
    // from here.
    sim->log.clear();
    const std::string failed = "Failed to open calibration file for writing: " + file + ": No such file or directory";

    const auto start = monotonic_now();
    ASSERT_TRUE(sim->device.startAsyncReading(20.0, [](const BNO055::AllData&) {}));
    // Two clocks: the loop gives up after 20 s of steady_clock, while the time between start and
    // the second message is measured on monotonic_now() and has to reach 60 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim->log.count(failed) < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    const auto elapsed = monotonic_now() - start;
    EXPECT_EQ(sim->log.count(failed), 2);
    EXPECT_GE(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(sim->log.count("Sensor fully calibrated. Auto-saving calibration offsets..."), 1);
    int mode_writes = 0;
    // Writes to the mode register 0x3D: one to Config and one back. Those of chip_offsets() came
    // before the trace was cleared.
    for (const auto& write : test::acked_writes(sim->chip->trace())) mode_writes += write.rfind("W3D=", 0) == 0;
    EXPECT_EQ(mode_writes, 2);  // one bracket, in all those periods

    // Comes after the count, as it writes the mode register itself.
    chip_offsets(pattern(0x77));  // the profile already read is the one saved
    ASSERT_EQ(::mkdir(later.c_str(), 0755), 0);
    while (read_file(file).size() != 22 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    sim->device.stopAsyncReading();
    EXPECT_EQ(read_file(file), Bytes(block.begin(), block.end()));
    EXPECT_EQ(sim->log.count("Successfully saved calibration to: " + file), 1);
}

// Children save two profiles in turn and are killed at random moments of
// their saving (an emulator's slow fork is waited out: the kill comes only
// once the child has saved). After every kill the file holds one complete
// profile, and the next save removes the temporaries that kills left behind.
TEST_F(CalibrationFile, KilledSavesNeverLeaveAPartialFile) {
    // A goal, not a duty: slow machines stop at the time limit, and 100 kills are enough for the
    // check at the end.
    constexpr int KILLS = 2000;
    const auto time_limit = std::chrono::seconds(15);
    const Block first = pattern(0x10), second = pattern(0xA0);
    // Goes to the file replacement directly, with no device involved, so that it can be repeated
    // quickly and run in a forked child.
    const auto save = [&](const Block& block) { return atomic_file::replace(path, block.data(), block.size()); };
    ASSERT_EQ(save(first), atomic_file::ReplaceResult::Replaced);
    sim.reset();  // no device threads may exist when forking

    // How long one save takes here: kills are spread over a few of them.
    const auto timing_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(save(i % 2 ? first : second), atomic_file::ReplaceResult::Replaced);
    const auto one_save = (std::chrono::steady_clock::now() - timing_start) / 20;
    ASSERT_EQ(save(first), atomic_file::ReplaceResult::Replaced);

    // The counter must live in shared memory: after a fork an ordinary variable would be copied,
    // and the parent would wait for ever on its own zero.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* saves = new (shared) std::atomic<int>(0);
    std::mt19937 random(12345);
    // From 0 to three average saves, counted from the parent seeing the first save done, so kills
    // can fall within a replacement as well as between two.
    std::uniform_int_distribution<long> delay_ns(0, 3 * std::chrono::duration_cast<std::chrono::nanoseconds>(one_save).count());
    int kills = 0, saw_first = 0, saw_second = 0, leftovers_seen = 0;
    const auto start = std::chrono::steady_clock::now();
    while (kills < KILLS && std::chrono::steady_clock::now() - start < time_limit) {
        // Reset before the fork, or the count of the previous child would end the wait at once.
        saves->store(0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in this loop until it is killed and so never runs the rest of the
            // test.
            for (unsigned i = 0;; ++i) {
                static_cast<void>(save(i % 2 == 0 ? second : first));
                saves->fetch_add(1);
            }
        }
        while (saves->load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay_ns(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child is reaped nothing writes any more, so what is read next is what the kill
        // left.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ++kills;
        const Bytes now = read_file(path);
        if (now == Bytes(first.begin(), first.end())) {
            ++saw_first;
        } else if (now == Bytes(second.begin(), second.end())) {
            ++saw_second;
        } else {
            ADD_FAILURE() << "partial or foreign content after kill " << kills << ": " << now.size() << " bytes";
            break;
        }
        leftovers_seen = std::max(leftovers_seen, files_in_dir() - 1);
    }
    ::munmap(shared, sizeof(std::atomic<int>));
    ASSERT_EQ(save(first), atomic_file::ReplaceResult::Replaced);
    EXPECT_EQ(files_in_dir(), 1);
    EXPECT_GE(kills, 100);
    // Both profiles must turn up, or the children would not have been replacing the file while
    // they were killed.
    EXPECT_GT(saw_first, 0);
    EXPECT_GT(saw_second, 0);
    std::printf("%d kills: %d with the first profile, %d with the second; at most %d temporaries left at once\n",
                kills, saw_first, saw_second, leftovers_seen);
}

}  // namespace
}  // namespace tarsio
