// Argon2id hashes and the gate that bounds them.
#include "internal/platform/password/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qx::password {
namespace {

// Cheap parameters where the cost is not what is tested.
constexpr Params kCheap{64, 1, 1};

TEST(Password, HashesVerifyOnlyTheirPassword) {
  std::string a, b;
  ASSERT_TRUE(hash("correct horse battery", a, kCheap).ok());
  ASSERT_TRUE(hash("correct horse battery", b, kCheap).ok());
  EXPECT_NE(a, b) << "each hash has a salt of its own";
  struct Case {
    std::string_view password;
    bool match;
  } cases[] = {{"correct horse battery", true},
               {"correct horse batterY", false},
               {"correct horse battery ", false},
               {"", false},
               {std::string_view("correct horse battery\0", 22), false}};
  for (const Case& c : cases) {
    bool match = !c.match;
    EXPECT_TRUE(verify(a, c.password, match).ok());
    EXPECT_EQ(match, c.match) << c.password;
  }
}

TEST(Password, DefaultsAreArgon2idWith19MiBAndTwoPasses) {
  std::string h;
  ASSERT_TRUE(hash("pw", h).ok());
  EXPECT_EQ(h.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << h;
  bool match = false;
  ASSERT_TRUE(verify(h, "pw", match).ok());
  EXPECT_TRUE(match);
}

TEST(Password, RefusesWhatItShouldNotHash) {
  std::string h;
  EXPECT_FALSE(hash(std::string(kMaxBytes + 1, 'x'), h, kCheap).ok());
  ASSERT_TRUE(hash("pw", h, kCheap).ok());
  bool match = true;
  EXPECT_TRUE(verify(h, std::string(kMaxBytes + 1, 'x'), match).ok());
  EXPECT_FALSE(match);
  // Damaged or planted hashes are errors, and one asking for 4 GiB is
  // refused before anything is allocated.
  for (std::string_view bad :
       {"", "plain", "$argon2i$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaA",
        "$argon2id$v=19$m=4194304,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
        "$argon2id$v=19$m=64,t=1,p=1$!!!$???"}) {
    match = true;
    EXPECT_FALSE(verify(bad, "pw", match).ok()) << bad;
    EXPECT_FALSE(match) << bad;
  }
}

TEST(Password, GeneratedPasswordsAreLongAndDiffer) {
  std::string a, b;
  ASSERT_TRUE(generate(a).ok());
  ASSERT_TRUE(generate(b).ok());
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// With both slots held by slow hashes, a third caller waits its time and is
// turned away without hashing; once they are done it gets in.
TEST(PasswordGate, AThirdCallerIsTurnedAwayWhileTwoHash) {
  Gate gate(2, std::chrono::milliseconds(20));
  constexpr Params kSlow{32 * 1024, 8, 1};
  std::atomic<int> done{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      std::string h;
      EXPECT_TRUE(gate.hash("slow", h, kSlow).ok());
      ++done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(done.load(), 0) << "the slow hashes ended too soon to hold the slots";
  std::string h;
  EXPECT_EQ(gate.hash("third", h, kCheap), Error(std::string(Gate::kBusy)));
  bool match = true;
  EXPECT_EQ(gate.verify("$argon2id$", "third", match), Error(std::string(Gate::kBusy)));
  EXPECT_FALSE(match);
  for (std::thread& t : slow) t.join();
  EXPECT_TRUE(gate.hash("third", h, kCheap).ok());
  EXPECT_EQ(gate.peak(), 2);
}

}  // namespace
}  // namespace qx::password
