// The account file: what is taken, and every refusal with its reason, the password in none.
#include "sip/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/helpers.h"

namespace {

// What one call of ReadSipAccount gave back, with why copied out of its buffer so that it outlives
// ReadText.
struct Read {
  int rc;
  SipAccount account;
  std::string why;
};

// Writes text to a file, gives it the mode and reads it as an account. The temporary path at the
// start of a message becomes "FILE", so tests can compare whole messages although the directory
// differs from run to run.
Read ReadText(const harness::ScopedTempDir& dir, const std::string& text, mode_t mode = 0600) {
  std::string path = dir.Write("account", text);
  // Set explicitly, since chmod is not subject to the umask as the mode given at a file's creation
  // is.
  chmod(path.c_str(), mode);
  Read read;
  char why[512] = "";
  read.rc = ReadSipAccount(path.c_str(), &read.account, why, sizeof why);
  read.why = why;
  // rfind with position 0 can match only at the start, so this asks whether why begins with path.
  if (read.why.rfind(path, 0) == 0) read.why = "FILE" + read.why.substr(path.size());
  return read;
}

// The first file mixes a comment, a CRLF line end, an indented key, an empty line and a password
// with inner blanks and "="; it leaves out the optional keys to show their defaults. The second
// one sets them.
TEST(SipAccount, TakesEveryKeyWithBlanksCommentsAndDefaults) {
  harness::ScopedTempDir dir;
  Read read = ReadText(dir,
                       "# the box's telephony menu\n"
                       "registrar = sip:192.168.178.1;transport=tcp\r\n"
                       "  user=620\n\n"
                       "password = a pass word = with blanks \n");
  ASSERT_EQ(read.rc, 0) << read.why;
  EXPECT_STREQ(read.account.registrar, "sip:192.168.178.1;transport=tcp");
  EXPECT_STREQ(read.account.user, "620");
  // The blanks around the value are trimmed while those inside it stay, as does the second "=".
  EXPECT_STREQ(read.account.password, "a pass word = with blanks");
  EXPECT_STREQ(read.account.authUser, "");
  EXPECT_STREQ(read.account.listen, "");
  EXPECT_EQ(read.account.expires, 300u);

  read = ReadText(dir,
                  "registrar=sip:pbx.example\nuser=1001\npassword=x\nauth_user=ringwatch\n"
                  "listen=[::1]:5070\nexpires=60\n");
  ASSERT_EQ(read.rc, 0) << read.why;
  EXPECT_STREQ(read.account.authUser, "ringwatch");
  EXPECT_STREQ(read.account.listen, "[::1]:5070");
  EXPECT_EQ(read.account.expires, 60u);
}

// Each case expects the exact message, so a change of wording in ReadSipAccount or its helpers has
// to be made here too. The line numbers count from 1.
TEST(SipAccount, RefusesBadFilesAndLinesWithTheReason) {
  // The table keeps pointers into this string, so it must live as long as kCases does.
  const std::string kGood = "registrar=sip:10.0.0.1\nuser=1001\npassword=secret\n";
  struct Case {
    const char* text;
    mode_t mode;
    const char* why;
  } const kCases[] = {
      {kGood.c_str(), 0640, "FILE is open to other users (it must be owner-only: chmod 600)"},
      {kGood.c_str(), 0604, "FILE is open to other users (it must be owner-only: chmod 600)"},
      {"registrar=sip:10.0.0.1\nuser=1001\n", 0600, "FILE has no password"},
      {"user=1001\npassword=secret\n", 0600, "FILE has no registrar"},
      {"registrar=http://x\nuser=1\npassword=secret\n", 0600,
       "FILE: line 1: registrar must be a sip: URI (for example sip:192.168.178.1)"},
      {"registrar=sip:x\nuser 1001\npassword=secret\n", 0600,
       "FILE: line 2 is not \"key = value\""},
      {"registrar=sip:x\nuser=1\npasword=secret\n", 0600,
       "FILE: line 3: unknown key (the keys are registrar, user, password, auth_user, listen, "
       "expires)"},
      {"registrar=sip:x\nuser=1\nuser=2\npassword=secret\n", 0600,
       "FILE: line 3: user is given twice"},
      {"registrar=sip:x\nuser=1\npassword=\n", 0600, "FILE: line 3: password has no value"},
      {"registrar=sip:x\nuser=1\npassword=se\x1b[2Jcret\n", 0600,
       "FILE: line 3: password holds a blank or a control character"},
      {"registrar=sip:x\nuser=1 2\npassword=secret\n", 0600,
       "FILE: line 2: user holds a blank or a control character"},
      {"registrar=sip:x\nuser=1\npassword=secret\nexpires=0\n", 0600,
       "FILE: line 4: expires must be a number of seconds from 1 to 86400"},
      {"registrar=sip:x\nuser=1\npassword=secret\nexpires=-5\n", 0600,
       "FILE: line 4: expires must be a number of seconds from 1 to 86400"},
      {"registrar=sip:x\nuser=1\npassword=secret\nlisten=host:5060\n", 0600,
       "FILE: line 4: listen must be ADDRESS:PORT (for example 192.168.178.20:5060, or "
       "[::1]:5060)"},
      {"registrar=sip:x\nuser=1\npassword=secret\nlisten=10.0.0.2:70000\n", 0600,
       "FILE: line 4: listen must be ADDRESS:PORT (for example 192.168.178.20:5060, or "
       "[::1]:5060)"},
      {"registrar=sip:x\nuser=1\npassword=secret\0\n", 0600, "FILE holds a NUL byte"},
  };
  harness::ScopedTempDir dir;
  for (const Case& c : kCases) {
    std::string text = c.text;
    // A std::string made from a char pointer ends at the first NUL. Two more characters bring in
    // the NUL and the newline behind it; only this case's literal has them, so the others must not
    // be lengthened.
    if (std::string(c.why) == "FILE holds a NUL byte") text.assign(c.text, strlen(c.text) + 2);
    SCOPED_TRACE(text);
    Read read = ReadText(dir, text, c.mode);
    EXPECT_NE(read.rc, 0);
    EXPECT_EQ(read.why, c.why);
    // This matters most for the misspelt "pasword" line, where the secret stands under a key the
    // reader does not know.
    EXPECT_EQ(read.why.find("secret"), std::string::npos);
    EXPECT_STREQ(read.account.password, "");
  }
}

// The content is good throughout, or never reached, so each refusal comes from what the path is or
// whose it is.
TEST(SipAccount, RefusesWhatIsNoPlainFileOfTheUsersOwn) {
  harness::ScopedTempDir dir;
  std::string good = dir.Write("good", "registrar=sip:x\nuser=1\npassword=secret\n");
  chmod(good.c_str(), 0600);
  // The link leads to a file that would be accepted by itself, which leaves the link as the only
  // reason to refuse.
  ASSERT_EQ(symlink(good.c_str(), dir.File("link").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so the
  // test also shows that the refusal comes without waiting.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    // Each why is what follows the path in the message, with its own separator: a colon for some,
    // a space for others.
    std::string path;
    const char* why;
  } const kCases[] = {
      {dir.File("link"), ": is a symbolic link"},
      {dir.File("fifo"), " is not a regular file"},
      {dir.path, " is not a regular file"},
      {dir.File("missing"), ": No such file or directory"},
  };
  for (const Case& c : kCases) {
    SipAccount account;
    char why[512] = "";
    EXPECT_NE(ReadSipAccount(c.path.c_str(), &account, why, sizeof why), 0);
    EXPECT_EQ(std::string(why), c.path + c.why);
  }
  // Giving a file away normally takes root's rights, so this part runs only as root and is passed
  // over otherwise.
  if (geteuid() == 0) {
    // The mode is still 0600 and root could read the file regardless, so only its owner can be the
    // reason for the refusal.
    ASSERT_EQ(chown(good.c_str(), 65534, 65534), 0);
    SipAccount account;
    char why[512] = "";
    EXPECT_NE(ReadSipAccount(good.c_str(), &account, why, sizeof why), 0);
    EXPECT_EQ(std::string(why), good + " belongs to another user");
  }
}

}  // namespace
