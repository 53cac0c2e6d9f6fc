// A C++ host: the library's lifecycle in one RAII object, failures as
// exceptions with the library's message, GBK texts shown as UTF-8.
//
//   zri-example-cpp HOST PORT COMPANY LOGIN REQUEST...
#include <iconv.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZRInterB2C.h"

namespace {

// GBK to UTF-8; bytes that are not GBK are shown as '?'.
std::string ToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out;
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  while (inLeft > 0) {
    char buffer[512];
    char* dst = buffer;
    size_t dstLeft = sizeof(buffer);
    const size_t r = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    out.append(buffer, sizeof(buffer) - dstLeft);
    if (r == static_cast<size_t>(-1) && dstLeft == sizeof(buffer)) {
      out += '?';  // not convertible: skip one byte
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

class ZriError : public std::runtime_error {
 public:
  ZriError(const std::string& what, int code) : std::runtime_error(what + ": " + Message(code)), m_code(code) {}
  int code() const { return m_code; }

  static std::string Message(int code) {
    char text[256] = {};
    ZRI_GetErrorMessage_B2C(code, text, sizeof(text));
    return std::to_string(code) + " " + ToUtf8(text);
  }

 private:
  int m_code;
};

void Check(const char* what, int code) {
  if (code != 0) throw ZriError(what, code);
}

// One logged-in session: init, start and open in the constructor; close,
// stop and clean-up in the destructor, whichever way the scope is left.
class Session {
 public:
  Session(const std::string& host, int port, const std::string& company, const std::string& login) {
    Check("init", ZRI_InitSystem_B2C());
    if (int r = ZRI_Start_B2C(); r != 0) {
      ZRI_CleanUp_B2C();
      throw ZriError("start", r);
    }
    std::vector<char> answer(8193);
    if (int r = ZRI_Open_B2C(company.c_str(), host.c_str(), port, 0, "", 0, "", "", login.c_str(), answer.data());
        r != 0) {
      Shutdown();
      throw ZriError("open", r);
    }
    m_loginAnswer = answer.data();
  }
  ~Session() { Shutdown(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& LoginAnswer() const { return m_loginAnswer; }

  std::string Request(const std::string& request) {
    std::vector<char> answer(8192);
    Check("request", ZRI_SendToServer_B2C(request.c_str(), answer.data()));
    return answer.data();
  }

  std::vector<std::string> TakePushes() {
    std::vector<std::string> pushes;
    while (ZRI_CheckPushDataArrival_B2C() > 0) {
      std::vector<char> data(8192);
      int length = 0;
      Check("push", ZRI_ReceivePushData_B2C(data.data(), &length));
      pushes.emplace_back(data.data(), static_cast<size_t>(length));
    }
    return pushes;
  }

 private:
  static void Shutdown() {
    ZRI_Close_B2C();
    ZRI_Stop_B2C();
    ZRI_CleanUp_B2C();
  }

  std::string m_loginAnswer;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: " << argv[0] << " HOST PORT COMPANY LOGIN REQUEST...\n";
    return 2;
  }
  try {
    Session session(argv[1], std::atoi(argv[2]), argv[3], argv[4]);
    std::cout << "login answer: " << ToUtf8(session.LoginAnswer()) << "\n";
    for (int i = 5; i < argc; ++i) {
      std::cout << "answer: " << ToUtf8(session.Request(argv[i])) << "\n";
      for (const std::string& push : session.TakePushes()) std::cout << "push: " << ToUtf8(push) << "\n";
    }
    return 0;
  } catch (const ZriError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
