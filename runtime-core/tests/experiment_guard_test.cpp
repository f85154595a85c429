// ctest-labels: integration
//
// The protection tests need an account that permission bits bind: when the
// test runs as root it starts itself again through setpriv (util-linux) as
// another user, with only the matching child test selected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kestro/environment.hpp"
#include "kestro/experiment_guard.hpp"
#include "kestro/process.hpp"
#include "other_user.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace experiment_guard;

using test::child_dir;
using test::run_child_as;
constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void make_file(const fs::path& p, std::string_view bytes, mode_t mode, uid_t owner) {
  test::write_text(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  }
}

// Writes through an ordinary open for writing; the errno when refused.
int write_errno(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  const auto n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
}

// ---- identity -----------------------------------------------------------------

TEST(LaunchIdentity, ModesAndRefusals) {
  EXPECT_EQ(LaunchMode::parse(" exp\t"), LaunchMode::Exp);
  EXPECT_EQ(LaunchMode::parse("prod"), LaunchMode::Prod);
  EXPECT_EQ(LaunchMode::parse("EXP"), std::nullopt);
  EXPECT_EQ(LaunchMode::parse("production"), std::nullopt);

  struct Case {
    std::string mode, env_id;
    std::optional<fs::path> db;
    std::optional<std::string> op;
    std::optional<fs::path> prod_db;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "prod", {}, {}, {}, "env_identity: 身份无法确认（ENV_MODE=\"\" 缺失/非法），拒绝启动"},
      {"EXP", "exp", {}, {}, {}, "env_identity: 身份无法确认（ENV_MODE=\"EXP\" 缺失/非法），拒绝启动"},
      {"a\"b", "exp", {}, {}, {}, "env_identity: 身份无法确认（ENV_MODE=\"a\\\"b\" 缺失/非法），拒绝启动"},
      {" exp ", " exp", {}, {}, {}, "env_identity: ENV_ID(\" exp\") 与模式(exp)不匹配，拒绝启动"},
      {"prod", "exp", {}, {}, {}, "env_identity: ENV_ID(\"exp\") 与模式(prod)不匹配，拒绝启动"},
      {" exp ", "exp", {}, {}, {}, ""},
      // The same database spelled with backslashes and trailing separators.
      {"exp", "exp", "C:\\data\\prod.db\\", {}, "C:/data/prod.db", "env_identity: 实验模式禁止指向生产库(C:/data/prod.db)，拒绝启动"},
      {"prod", "prod", "/srv//data/./prod.db/", {}, "/srv/data/prod.db", ""},
      {"prod", "prod", "/srv/data/other.db", {}, "/srv/data/prod.db\\",
       "env_identity: DB(/srv/data/other.db) 非生产库(/srv/data/prod.db)，拒绝以 prod 模式启动"},
      {"prod", "prod", "/srv/data/PROD.db", {}, "/srv/data/prod.db",
       "env_identity: DB(/srv/data/PROD.db) 非生产库(/srv/data/prod.db)，拒绝以 prod 模式启动"},
      {"exp", "exp", "/srv/data/exp.db", {}, "/srv/data/prod.db", ""},
      // Without both paths there is no database check.
      {"exp", "exp", "/srv/data/prod.db", {}, {}, ""},
      {"prod", "prod", {}, {}, "/srv/data/prod.db", ""},
      {"prod", "prod", {}, "run_pilot", {}, "env_identity: 操作(run_pilot) 不在 prod 模式允许清单，拒绝启动"},
      {"exp", "exp", {}, "serve_api", {}, "env_identity: 操作(serve_api) 不在 exp 模式允许清单，拒绝启动"},
      {"prod", "prod", {}, "serve_api", {}, ""},
      {"exp", "exp", {}, "run_exp_router", {}, ""},
  };
  for (const auto& c : cases) {
    const auto r = identify(c.mode, c.env_id, c.db, c.op, c.prod_db);
    const std::string label = c.mode + "/" + c.env_id;
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().display();
      EXPECT_EQ(r->db, c.db) << label;
      EXPECT_EQ(r->operation, c.op) << label;
      EXPECT_EQ(r->env_id, c.env_id) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().kind(), ErrorKind::Other) << label;
      EXPECT_EQ(r.error().message(), c.refusal) << label;
    }
  }
}

TEST(LaunchIdentity, CarriesTheDatabaseDigestWhenReadable) {
  test::TempDir dir;
  test::write_text(dir / "exp.db", "rows");
  const auto readable = identify("exp", "exp", dir / "exp.db", "run_pilot", dir / "prod.db").value();
  EXPECT_EQ(readable.mode, LaunchMode::Exp);
  EXPECT_EQ(readable.allowed_ops, (std::vector<std::string>{"run_pilot", "run_exp_router"}));
  EXPECT_EQ(readable.db_sha256, environment::sha256_hex("rows"));
  const auto unreadable = identify("prod", "prod", dir / "missing.db", std::nullopt, std::nullopt).value();
  EXPECT_EQ(unreadable.allowed_ops, (std::vector<std::string>{"run_router", "serve_api"}));
  EXPECT_EQ(unreadable.db_sha256, std::nullopt);
  EXPECT_EQ(identify("prod", "prod", std::nullopt, std::nullopt, std::nullopt).value().db_sha256, std::nullopt);

  EXPECT_EQ(normalize("C:\\a\\b\\\\"), "C:/a/b");
  EXPECT_EQ(normalize("/"), "");
  EXPECT_EQ(normalize("Rel/Path"), "Rel/Path");
}

TEST(LaunchGuard, AccountAndAccessRuleTexts) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(AclGuard::current_user().value(), fmt::format("{}\\{}", host, pw->pw_name));

  test::TempDir dir;
  const auto missing = AclGuard{"h\\u"}.deny_write(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("chmod {} [\"/deny\", \"h\\\\u:(W)\"] 失败: No such file or directory", (dir / "absent").string()));
  EXPECT_EQ(run_icacls(dir / "absent", "/grant", "u:(F)").error().message(),
            fmt::format("chmod {} [\"/grant\", \"u:(F)\"] 失败: unsupported rule", (dir / "absent").string()));
  // Failures to lift are not reported.
  EXPECT_TRUE(unprotect_prod_files({dir / "absent"}).has_value());
  // A folder cannot be opened for writing: it counts as denied.
  EXPECT_TRUE(AclGuard::is_write_denied(dir.path()));
  EXPECT_TRUE(AclGuard::is_write_denied(dir / "absent"));
}

// ---- protection as an unprivileged user ----------------------------------------

// The production files of the protection tests: each one's mode before,
// while protected, and after the protection is lifted (its mode before).
struct GuardedFile {
  const char* name;
  mode_t before;
  mode_t protected_mode;
};
constexpr GuardedFile kGuarded[] = {
    {"prod.db", 0644, 0444},
    {"prod.conf", 0600, 0400},
    {"prod.keys", 0444, 0444},  // read-only already: stays so after the lift
    {"prod.sh", 0755, 0555},
};

void protect_and_lift(const fs::path& dir) {
  const fs::path db = dir / "prod.db";
  std::vector<fs::path> files;
  for (const auto& f : kGuarded) files.push_back(dir / f.name);
  ASSERT_FALSE(AclGuard::is_write_denied(db));

  // Production mode leaves the files alone.
  ASSERT_TRUE(gate_launch("prod", "prod", db, "serve_api", db, files).has_value());
  EXPECT_EQ(write_errno(db, "rows-1"), 0);

  const auto identity = gate_launch("exp", "exp", dir / "exp.db", "run_pilot", db, files);
  ASSERT_TRUE(identity.has_value()) << identity.error().display();
  EXPECT_EQ(identity->mode, LaunchMode::Exp);
  // The protection stays after the gate has returned.
  for (const auto& f : kGuarded) {
    EXPECT_TRUE(AclGuard::is_write_denied(dir / f.name)) << f.name;
    EXPECT_EQ(write_errno(dir / f.name, "tampered"), EACCES) << f.name;
    EXPECT_EQ(mode_of(dir / f.name), f.protected_mode) << f.name;
  }
  EXPECT_EQ(test::read_text(db), "rows-1");
  // Protecting again changes nothing, and one lift still restores each mode.
  EXPECT_EQ(protect_prod_files({files[1], files[0]}).value(), (std::vector<fs::path>{files[1], files[0]}));

  ASSERT_TRUE(unprotect_prod_files(files).has_value());
  for (const auto& f : kGuarded) EXPECT_EQ(mode_of(dir / f.name), f.before) << f.name;
  EXPECT_FALSE(AclGuard::is_write_denied(db));
  EXPECT_EQ(write_errno(db, "rows-2"), 0);

  // A file the account does not own cannot be ruled: the earlier file keeps
  // its rule. Only root can lay such a file out.
  if (!fs::exists(dir / "foreign")) return;
  const auto foreign = protect_prod_files({db, dir / "foreign"});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().message().starts_with(fmt::format("chmod {} [\"/deny\", ", (dir / "foreign").string())))
      << foreign.error().message();
  EXPECT_TRUE(AclGuard::is_write_denied(db));
  ASSERT_TRUE(unprotect_prod_files({db}).has_value());
}

TEST(LaunchGuard, ProtectsAndLiftsAsAnUnprivilegedUser) {
  test::TempDir dir;
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? kNobody : ::geteuid();
  for (const auto& f : kGuarded) make_file(dir / f.name, "rows-0", f.before, owner);
  if (!root) {
    protect_and_lift(dir.path());
  } else {
    make_file(dir / "foreign", "x", 0644, 0);
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    run_child_as(kNobody, "GuardChild.ProtectAndLift", dir.path());
  }
  EXPECT_EQ(test::read_text(dir / "prod.db"), "rows-2");
}

TEST(GuardChild, ProtectAndLift) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "started by LaunchGuard.ProtectsAndLiftsAsAnUnprivilegedUser";
  ASSERT_NE(::geteuid(), 0u);
  protect_and_lift(*dir);
}

// ---- an account without a name -----------------------------------------------------

TEST(LaunchGuard, AnAccountWithoutANameTouchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without an account";
  uid_t nameless = 47011;
  while (::getpwuid(nameless) != nullptr) ++nameless;
  test::TempDir dir;
  make_file(dir / "prod.db", "rows", 0644, nameless);
  ASSERT_EQ(::chown(dir.path().c_str(), nameless, nameless), 0);
  run_child_as(nameless, "GuardChild.NamelessAccount", dir.path());
  EXPECT_EQ(mode_of(dir / "prod.db"), 0644u);
}

TEST(GuardChild, NamelessAccount) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "started by LaunchGuard.AnAccountWithoutANameTouchesNothing";
  const std::string refusal = "experiment_guard: 无法确认当前账户（USERDOMAIN/USERNAME 缺失），拒绝启动";
  EXPECT_EQ(AclGuard::current_user().error().message(), refusal);
  const auto r = gate_launch("exp", "exp", std::nullopt, std::nullopt, std::nullopt, {*dir / "prod.db"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), refusal);
  EXPECT_EQ(unprotect_prod_files({*dir / "prod.db"}).error().message(), refusal);
  EXPECT_EQ(mode_of(*dir / "prod.db"), 0644u);
}

// ---- root --------------------------------------------------------------------------

TEST(LaunchGuard, RootIsRefusedAndEarlierFilesAreLiftedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "root ignores permission bits; this test needs root";
  test::TempDir dir;
  // A folder cannot be opened for writing even by root, so it passes the
  // write test and becomes an earlier, protected file of the call.
  const fs::path earlier = dir / "archive";
  fs::create_directory(earlier);
  ASSERT_EQ(::chmod(earlier.c_str(), 0755), 0);
  const fs::path db = dir / "prod.db";
  make_file(db, "rows", 0644, 0);
  const fs::path after = dir / "after.db";
  make_file(after, "rows", 0644, 0);

  const std::string refusal =
      fmt::format("experiment_guard: 对 {} 施加拒绝写 ACL 后仍可写，保护未生效，拒绝启动", db.string());
  const auto r = gate_launch("exp", "exp", std::nullopt, "run_pilot", std::nullopt, {earlier, db, after});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), refusal);
  // The earlier folder had its rule lifted (its owner write bit is back),
  // the refused file keeps its rule, the later one was never touched.
  EXPECT_EQ(mode_of(earlier), 0755u);
  EXPECT_EQ(mode_of(db), 0444u);
  EXPECT_EQ(mode_of(after), 0644u);
  EXPECT_EQ(protect_prod_files({after}).error().message(),
            fmt::format("experiment_guard: 对 {} 施加拒绝写 ACL 后仍可写，保护未生效，拒绝启动", after.string()));
}

}  // namespace
}  // namespace kestro
