#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "psf/utf8.hpp"

using namespace valko;
namespace fs = std::filesystem;

namespace {
const std::string fffd = "\xEF\xBF\xBD";
}

TEST(BaseUtf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},             // overlong lead bytes are never valid
      {"\xE0\x80\xAF", fffd + fffd + fffd},  // E0 needs A0..BF next
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogates
      {"\xE2\x82"
       "x",
       fffd + "x"},                                     // truncated sequence: one replacement
      {"\xF0\x9F\x98", fffd},                           // truncated at the end of the text
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
      {"\xF1\x80\x80\xE1\x80\xC2", fffd + fffd + fffd},  // three cut-short sequences in a row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::utf8_lossy(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(fmt::utf8_lossy(std::string(c.in)), c.out) << c.in;  // the in-place form
    EXPECT_EQ(fmt::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(BaseUtf8, StepsGiveCodePointLengthAndTruncation) {
  struct Case {
    std::string s;
    char32_t cp;
    std::size_t len;
    bool valid, truncated;
  } cases[] = {
      {"A", U'A', 1, true, false},
      {"\xC3\xA9", 0xE9, 2, true, false},
      {"\xE2\x80\xA8", 0x2028, 3, true, false},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true, false},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, false},
      {"\xE2\x82", 0xFFFD, 2, false, true},
      {"\xF0", 0xFFFD, 1, false, true},
      {"\xE2\x82x", 0xFFFD, 2, false, false},
      {"\xC1\xBF", 0xFFFD, 1, false, false},
      {"\xBF", 0xFFFD, 1, false, false},
  };
  for (const auto& c : cases) {
    auto st = fmt::utf8_next(c.s, 0);
    EXPECT_EQ(st.cp, c.cp) << c.s;
    EXPECT_EQ(st.len, c.len) << c.s;
    EXPECT_EQ(st.valid, c.valid) << c.s;
    EXPECT_EQ(st.truncated, c.truncated) << c.s;
  }
}

TEST(BaseUtf8, FaultPositionAcrossTheAsciiFastPath) {
  // The prefix scan takes eight ASCII bytes at a time: a fault on either side of a word
  // boundary, and at the very end, must be found at its own byte.
  for (std::size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
    std::string s(at, 'x');
    s += "\xC3\xA9\xFF";
    s += std::string(20, 'y');
    EXPECT_EQ(fmt::utf8_valid_prefix(s), at + 2) << at;
    auto fault = psf::utf8_check(s);
    ASSERT_TRUE(fault) << at;
    EXPECT_EQ(psf::utf8_fault_text(*fault),
              "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at + 2));
    std::string cut = std::string(at, 'x') + "\xF0\x9F\x98";
    auto f2 = psf::utf8_check(cut);
    ASSERT_TRUE(f2) << at;
    EXPECT_EQ(psf::utf8_fault_text(*f2), "incomplete utf-8 byte sequence from index " + std::to_string(at));
  }
  EXPECT_FALSE(psf::utf8_check(std::string(40, 'z') + "\xE2\x82\xAC"));
}

TEST(BaseUtf8, LeadingUnicodeSpace) {
  EXPECT_EQ(fmt::utf8_leading_space(" \t\xC2\xA0\xE3\x80\x80HEADER"), 7u);  // NBSP, ideographic space
  EXPECT_EQ(fmt::utf8_leading_space("\xE2\x80\x8B x"), 0u);  // a zero-width space is not white space
  EXPECT_EQ(fmt::utf8_leading_space(" \xFF "), 1u);          // stops at an ill-formed byte
  EXPECT_EQ(fmt::utf8_leading_space("   "), 3u);
}

TEST(BaseText, AsciiCase) {
  EXPECT_EQ(fmt::ascii_lower("MeG \xC3\x89 _Z@["), "meg \xC3\x89 _z@[");  // only A..Z change
  struct Case {
    std::string_view a, b;
    bool equal, prefix, contains;
  } cases[] = {
      {".LIB tt", ".lib", false, true, true},
      {".Lib", ".lIB", true, true, true},
      {".li", ".lib", false, false, false},
      {"x</SCRIPT>", "</script", false, false, true},
      {"\xC3\x89", "\xC3\xA9", false, false, false},  // É and é differ: UTF-8 is data here
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(fmt::starts_with_ascii_ci(c.a, c.b), c.prefix) << c.a << " " << c.b;
    EXPECT_EQ(fmt::contains_ascii_ci(c.a, c.b), c.contains) << c.a << " " << c.b;
  }
}

namespace {

class BaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("valko_base_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST_F(BaseFiles, UniqueFdOwnsOneDescriptor) {
  int raw = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));  // closed once, by the last owner

  UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC));
  int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(kept));
  UniqueFd e(kept);
  EXPECT_EQ(e.close(), 0);
  EXPECT_FALSE(is_open(kept));
  EXPECT_EQ(e.close(), 0);  // nothing left to close
}

TEST_F(BaseFiles, ReadFileWholeOrTheOsError) {
  // Larger than one read chunk, and not a multiple of it.
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + (i % 7 ? ' ' : '\n');
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  std::ofstream(dir_ / "empty", std::ios::binary);
  auto r = read_file(dir_ / "big");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
  auto bytes = read_file_bytes(dir_ / "big");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), big);
  auto e = read_file(dir_ / "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  // A file whose size stat does not know.
  auto proc = read_file("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Pid:"), std::string::npos);

  auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto directory = read_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

// Readers of files a user names read regular files only, refusing anything else without
// waiting on it, and read no more than the size the file had when opened.
TEST_F(BaseFiles, RegularFilesOnlyAndNoMoreThanTheirSize) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;
    int errnum;
  } refused[] = {
      {dir_ / "pipe", "not a regular file (a FIFO)", 0},
      {"/dev/zero", "not a regular file (a character device)", 0},
      {dir_, "Is a directory (os error 21)", EISDIR},
  };
  for (const auto& c : refused) {
    auto r = read_file(c.path);  // would block on the FIFO, never end on /dev/zero
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().os_errno, c.errnum);
    EXPECT_FALSE(open_regular_file(c.path)) << c.path;
  }

  // The limit is judged by the size before anything is read: a sparse file costs nothing.
  {
    std::ofstream(dir_ / "sparse", std::ios::binary) << "head";
    fs::resize_file(dir_ / "sparse", std::uint64_t{4} << 30);
    auto big = read_file(dir_ / "sparse", std::uint64_t{1} << 20);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().os_errno, EFBIG);
    EXPECT_EQ(big.error().message, "larger than the limit of 1048576 bytes");
    auto f = open_regular_file(dir_ / "sparse");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, std::uint64_t{4} << 30);
    EXPECT_EQ(read_at(*f, 0, 6).value(), std::string("head\0\0", 6));
    EXPECT_EQ(read_at(*f, f->size - 2, 10).value(), std::string(2, '\0'));  // short at the end
  }

  // Bytes written after the file was opened are not read: it is read as it was.
  std::ofstream(dir_ / "growing", std::ios::binary) << "first";
  auto f = open_regular_file(dir_ / "growing");
  ASSERT_TRUE(f);
  std::ofstream(dir_ / "growing", std::ios::binary | std::ios::app) << " and more";
  EXPECT_EQ(read_whole(*f).value(), "first");
  EXPECT_EQ(read_file(dir_ / "growing").value(), "first and more");
}

TEST_F(BaseFiles, LargeFileHoldsTheBytesOfALargeEnoughRegularFile) {
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i * 7919) + '\n';
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  std::ofstream(dir_ / "empty", std::ios::binary);
  auto m = LargeFile::open(dir_ / "big", big.size());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->load(10));  // a part, then the whole
  EXPECT_EQ(m->bytes(), big.substr(0, 10));
  ASSERT_TRUE(m->load());
  EXPECT_EQ(m->bytes(), big);
  LargeFile moved = std::move(*m);
  EXPECT_TRUE(m->bytes().empty());
  EXPECT_EQ(moved.bytes(), big);
  moved.reset();
  EXPECT_TRUE(moved.bytes().empty());
  // Everything else is left to a read: too small, empty, missing, not a regular file.
  for (const fs::path& p : {dir_ / "big", dir_ / "empty", dir_ / "missing", dir_, fs::path("/dev/null")})
    EXPECT_FALSE(LargeFile::open(p, p == dir_ / "big" ? big.size() + 1 : 0)) << p;
}

TEST_F(BaseFiles, LargeFileBuffersServeTheNextReadWithItsOwnBytes) {
  // The buffer of a finished read is kept for the next one: a smaller file read into it
  // must give its own bytes and nothing of the earlier file's.
  std::string a(3 << 20, 'a'), b(1 << 20, 'b');
  std::ofstream(dir_ / "a", std::ios::binary) << a;
  std::ofstream(dir_ / "b", std::ios::binary) << b;
  for (int round = 0; round < 2; ++round) {
    auto fa = LargeFile::open(dir_ / "a", 1);
    ASSERT_TRUE(fa && fa->load());
    EXPECT_EQ(fa->bytes(), a);
    fa->reset();
    auto fb = LargeFile::open(dir_ / "b", 1);
    auto fa2 = LargeFile::open(dir_ / "a", 1);  // while the spare is taken: a fresh buffer
    ASSERT_TRUE(fb && fb->load() && fa2 && fa2->load());
    EXPECT_EQ(fb->bytes(), b);
    EXPECT_EQ(fa2->bytes(), a);
  }
}

TEST_F(BaseFiles, LargeFileCutShortWhileReadEndsWhereTheFileNowEnds) {
  // A simulator rewriting the file meanwhile: the text is shorter, the process lives on.
  std::string big(3 << 20, 'x');
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  auto m = LargeFile::open(dir_ / "big", 1);
  ASSERT_TRUE(m && m->load(64));
  fs::resize_file(dir_ / "big", 100);
  ASSERT_TRUE(m->load());
  EXPECT_EQ(m->bytes(), big.substr(0, 100));
}

TEST_F(BaseFiles, WriteFileReplacesAtomicallyAndLeavesNoTemporary) {
  fs::path p = dir_ / "table.bin";
  ASSERT_TRUE(write_file(p, "first"));
  ASSERT_TRUE(write_file(p, std::string("second\0bytes", 12)));
  EXPECT_EQ(*read_file(p), std::string("second\0bytes", 12));
  EXPECT_EQ(entries(), std::vector<std::string>{"table.bin"});

  // The target is a directory: the rename fails, the directory stays, the temporary goes.
  fs::create_directory(dir_ / "taken");
  auto taken = write_file(dir_ / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_errno, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"table.bin", "taken"}));

  auto nodir = write_file(dir_ / "no" / "such", "x");
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(*read_file(p), std::string("second\0bytes", 12));
}
