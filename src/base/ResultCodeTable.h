// The one table of result codes: each code's fixed message, what it means,
// and for the people who meet it, the likely cause and what to try.
//
// The library compiles it with a GBK execution character set, so its
// messages are the GBK bytes hosts compare byte for byte; tools compiled in
// UTF-8 (zri-client) read the same table and get the messages as UTF-8.
// docs/result-codes.md shows the same rows; a test keeps them in step.
#pragma once

#include "ZRInterB2C.h"

// One row of the table, filled by position, so the order of these members is part of every row.
// The three texts have the same type: swapping two of them in a row compiles without complaint and
// puts the wrong text before the user. Leaving out a comma between two texts joins them into one
// literal and moves the closing false onto a pointer member, which does not compile. The pointers
// refer to string literals, so a row owns nothing and its texts stay valid for the whole run of
// the program.
struct ResultCodeEntry {
  // A plain int rather than ZRI_ResultCode, so a lookup can compare it with whatever number a
  // caller passes, including one the enumeration does not list.
  int nCode;
  // Its bytes depend on the execution character set of the translation unit that includes this
  // header, while the two English texts below are plain ASCII and come out the same in GBK and
  // UTF-8. Since hosts compare this text byte for byte, a change of wording or punctuation here
  // changes the interface; clearer wording belongs in the other two fields.
  const char* pszMessage;      // the fixed message, as ZRI_GetErrorMessage_B2C gives it
  // Not a translation of the message. For -26 the message speaks of a SOCKS proxy, while this text
  // says only "the proxy", because the code is used for HTTP proxies too.
  const char* pszMeaning;      // what happened, in a few words
  // Built from adjacent literals that the compiler joins without adding anything, so each piece
  // except the last has to end with its own space. The text may name command-line options such as
  // --server or --company, which have to be kept in step with the tool that takes them.
  const char* pszExplanation;  // the likely cause and what to try
  // True only in the row of ZRI_ERR_CUSTOMER (-3001), whose message also carries the prefix
  // [ZRI_B2C] instead of [ZRI]. FindResultCode returns such a row like any other and does not look
  // at this flag, so code that answers for the core has to test it and fall back to the message of
  // ZRI_ERR_FAILED itself.
  bool bExportedLayer;         // libZRInterB2C's own code: the core's table answers "[ZRI]失败." for it
};

// Holds one row for each code of ZRI_ResultCode, in the order of the enumeration. Nothing in this
// header enforces that: a code added there without a row here still compiles, and its lookup
// returns null, so users see the general failure message. As an inline variable the table is one
// object shared by all translation units of a program, so the units that include it within one
// program need the same execution character set; otherwise the message bytes would depend on which
// copy the linker keeps. No row leaves a text null, so readers can print all three without a test.
inline constexpr ResultCodeEntry kResultCodeTable[] = {
    {ZRI_OK, "[ZRI]成功.", "success", "The call succeeded.", false},
    {ZRI_ERR_FAILED, "[ZRI]失败.", "failure",
     "A call came in the wrong state: the interface is not initialised or not started, or a queue is missing. "
     "Call ZRI_InitSystem_B2C and ZRI_Start_B2C (ZRI_Init and ZRI_Start) first.",
     false},
    {ZRI_ERR_TIMEOUT, "[ZRI]通讯超时.", "time-out",
     "Nothing arrived within the time-out (15 s with libZRInterB2C). The gateway is slow or does not answer this "
     "function: check that the gateway serves the function number in field 3, and whether other requests are "
     "answered.",
     false},
    {ZRI_ERR_CONNECT, "[ZRI]无法和服务器建立连接[C]，请检查服务器的IP和端口号.", "connecting to the gateway failed",
     "The gateway could not be connected, or a SOCKS proxy could not reach it. Check the gateway's address and "
     "port (--server, --port) and, with a proxy, that the proxy may connect to that address.",
     false},
    {ZRI_ERR_SEND, "[ZRI]发送数据出错.", "sending failed",
     "The request could not be written to the link: the connection broke while sending, or the gateway stopped "
     "reading. The library logs in again by itself; send the request again once the status is 5.",
     false},
    {ZRI_ERR_RECEIVE, "[ZRI]接收数据出错.", "the link was lost or closed during a wait",
     "The link broke (or was closed) while the call waited for its answer. The library logs in again by itself: "
     "wait for status 5 and send the request again. Frequent losses point to the network or to a gateway that "
     "ends idle links (keep-alive).",
     false},
    {ZRI_ERR_INTERNAL, "[ZRI]内部错误，没有结果.", "internal error", "An internal error; this code is not returned.",
     false},
    {ZRI_ERR_HANDSHAKE, "[ZRI]无法和服务器正常通讯[E]，请检查服务器的IP和端口号.", "the key handshake failed",
     "The key handshake failed. Right after connecting, this almost always means that the company name does not "
     "match the gateway's: the payload key is derived from it, so the gateway's answer does not decode (check "
     "--company, spelled exactly as the gateway's operator gives it). After the whole time-out, the program at "
     "that port accepted the connection but never answered: check that the port is the gateway's.",
     false},
    {ZRI_ERR_LOGIN, "[ZRI]无法和服务器正常通讯[L]，请检查服务器的IP和端口号.", "the login exchange failed",
     "The handshake worked but the login got no answer: the gateway closed the link or stayed silent after the "
     "login command. Check that the login command is one the gateway takes (function 6011, 5501 or 61 in field "
     "3) and look at the gateway's own log.",
     false},
    {ZRI_ERR_DISABLED, "[ZRI]OEM错误.", "the library is disabled: its log file could not be opened",
     "The library could not create or open its log file when it was loaded, and refuses every call. The line it "
     "printed on standard error at start names the file and the system's reason. Make the log directory (the "
     "LogDir setting, else the current directory) exist and writable, or point LogDir elsewhere.",
     false},
    {ZRI_ERR_ARGUMENT, "[ZRI]调用参数错误.", "bad call arguments",
     "An argument was refused before anything was sent: a missing text, an empty company name, a text longer "
     "than its field, a port outside 1 to 65535, or a login command that is not one (function 6011, 5501 or 61 "
     "in field 3, 9 to 255 bytes).",
     false},
    {ZRI_ERR_ALREADY_INIT, "[ZRI]已经初始化过了.", "already initialised",
     "ZRI_InitSystem_B2C (ZRI_Init) was called twice: call ZRI_CleanUp_B2C (ZRI_Cleanup) before initialising "
     "again.",
     false},
    {ZRI_ERR_INIT, "[ZRI]初始化错误.", "initialisation failed",
     "The interface could not be initialised: the system's sockets did not start or memory ran out.", false},
    {ZRI_ERR_NOT_INIT, "[ZRI]接口还没有初始化.", "not initialised yet",
     "The interface is not initialised: call ZRI_InitSystem_B2C (ZRI_Init) first.", false},
    {ZRI_ERR_START, "[ZRI]接口启动失败.", "start failed, or open before start",
     "The interface is not started: call ZRI_Start_B2C (ZRI_Start) before opening; or its threads could not be "
     "made.",
     false},
    {ZRI_ERR_STOP, "[ZRI]接口停止失败.", "stop failed: not started",
     "Stop was called without a start: nothing was running.", false},
    {ZRI_ERR_NOT_CONNECTED, "[ZRI]和服务器的连接还未建立，无法执行命令.", "not logged in: command refused",
     "The connection is not logged in (status other than 5): open it first, or wait while the library logs in "
     "again after a lost link (status 6).",
     false},
    {ZRI_ERR_ALREADY_STARTED, "[ZRI]接口已经启动了.", "already started",
     "Start was called twice; the interface is now stopped: call ZRI_Start_B2C (ZRI_Start) once more.", false},
    {ZRI_ERR_PUSH_CALLBACK, "[ZRI]定义了回调函数，无法通过API接收推送数据.",
     "a push callback is set: pushed data cannot be fetched by call",
     "Pushed packets go to the configured push callback (pOnReadPushData), so they cannot be fetched by call: "
     "take them in the callback, or configure none.",
     false},
    {ZRI_ERR_SOCKET_CREATE, "[ZRI]无法创建连接的socket套接字，连接失败.", "the socket could not be created",
     "The system refused a new socket: the process may be out of file descriptors (ulimit -n).", false},
    {ZRI_ERR_RESOLVE, "[ZRI]无法解析域名，请检查服务器地址设置是否正确，连接失败.", "a host name could not be resolved",
     "The gateway's or the proxy's host name does not resolve: check its spelling and the name service, or give "
     "the dotted IPv4 address.",
     false},
    {ZRI_ERR_SOCKS_NO_NAME, "[ZRI]SOCKS代理不支持域名，连接失败.", "a SOCKS4 proxy cannot take a host name",
     "A SOCKS4 proxy takes IPv4 addresses only: give the gateway as a dotted address, or use SOCKS5.", false},
    {ZRI_ERR_SOCKS_CONNECT, "[ZRI]无法连接SOCKS代理服务器，可能SOCKS代理服务器没开或者设置错误，连接失败.",
     "the proxy could not be connected",
     "The proxy could not be connected (the code is the same for SOCKS and HTTP proxies), or a SOCKS5 proxy "
     "offered no method this library speaks. Check --proxy-host and --proxy-port and that the proxy runs; for "
     "SOCKS5 with a user name use socks5-auth.",
     false},
    {ZRI_ERR_SOCKS_SEND, "[ZRI]无法向SOCKS代理服务器发送数据，连接失败.", "sending to the SOCKS proxy failed",
     "The SOCKS proxy closed the connection while the request was being sent: check that the port is a SOCKS "
     "proxy's.",
     false},
    {ZRI_ERR_SOCKS_RECEIVE, "[ZRI]无法从SOCKS代理服务器接收数据，连接失败.", "receiving from the SOCKS proxy failed",
     "The SOCKS proxy's reply was short, late or missing: check that the port is a SOCKS proxy's and of the "
     "version chosen (--proxy-type).",
     false},
    {ZRI_ERR_SOCKS_AUTH, "[ZRI]SOCKS代理服务器密码校验失败，连接失败.",
     "the SOCKS5 proxy refused the user name and password",
     "The SOCKS5 proxy refused the user name and password, or asks for them and none were given: check "
     "--proxy-user and --proxy-password (type socks5-auth).",
     false},
    {ZRI_ERR_REFUSED, "[ZRI]服务器拒绝连接，可能服务器没开或者端口号设置不对，连接失败.",
     "the gateway refused the connection",
     "Nothing listens at that address and port: check --server and --port, and that the gateway runs.", false},
    {ZRI_ERR_CONNECT_TIMEOUT, "[ZRI]服务器没有找到，可能是服务器地址设置错误，连接超时.", "connecting timed out",
     "No answer to the connection attempt within the time-out: the address is wrong or a firewall drops the "
     "packets. Check --server and the network path.",
     false},
    {ZRI_ERR_NO_ROUTE, "[ZRI]没有能够到达服务器的路由，可能本地网络设置有问题，连接失败.", "no route to the gateway",
     "This machine has no route to the gateway's address: check the address and the local network settings.",
     false},
    {ZRI_ERR_HTTP_CONNECT, "[ZRI]无法连接HTTP代理服务器，可能HTTP代理服务器没开或者设置错误，连接失败.",
     "the HTTP proxy answered neither 200 nor 407",
     "The HTTP proxy refused to connect to the gateway (its answer was neither 200 nor 407; some proxies answer "
     "wrong credentials with 401): check that the proxy allows CONNECT to the gateway's port and, for http-auth, "
     "the credentials.",
     false},
    {ZRI_ERR_HTTP_SEND, "[ZRI]无法向HTTP代理服务器发送数据，连接失败.", "sending to the HTTP proxy failed",
     "The HTTP proxy closed the connection while the CONNECT request was being sent.", false},
    {ZRI_ERR_HTTP_RECEIVE, "[ZRI]无法从HTTP代理服务器接收数据，连接失败.", "no answer from the HTTP proxy",
     "The HTTP proxy sent no answer to CONNECT, or closed: check that the port is an HTTP proxy's.", false},
    {ZRI_ERR_HTTP_AUTH, "[ZRI]HTTP代理服务器密码校验失败，连接失败.", "the HTTP proxy refused the credentials",
     "The HTTP proxy answered 407: it wants credentials that were not given or not accepted. Use --proxy-type "
     "http-auth with --proxy-user and --proxy-password.",
     false},
    {ZRI_ERR_INDEX, "[ZRI]系统错误，连接号越界，无法进行操操作.", "connection index out of range",
     "A connection index other than 0, or a call before initialisation: the only connection is index 0.", false},
    {ZRI_ERR_EVENT1, "[ZRI]检查到退出信号1.", "a wait ended by the caller's event",
     "The event passed to the call was set (by the host itself), which ended the wait.", false},
    {ZRI_ERR_EVENT2, "[ZRI]检查到退出信号2.", "a wait ended by the library's second event",
     "The library ended the wait (its own second event), for instance at a close.", false},
    {ZRI_ERR_CUSTOMER, "[ZRI_B2C]客户号校验失败.", "the request names another customer",
     "Field 6 of the request is not the customer number of the login command; nothing was sent. Every request "
     "repeats the logged-in customer in field 6.",
     true},
};

// The entry of a code, or null when the table has none (the message is then
// that of ZRI_ERR_FAILED).
inline constexpr const ResultCodeEntry* FindResultCode(int code) {
  // Scans from the first row, so the position of a row does not matter for correctness, and of two
  // rows with the same code only the earlier would be found. The loop variable has to be a
  // reference: the function returns its address, and with a copy that address would dangle once
  // the function returns. For -3001 the scan passes every other row before it matches the last
  // one.
  for (const ResultCodeEntry& entry : kResultCodeTable) {
    // The pointer leads into the constant table itself: the caller must not free it, may keep it
    // as long as the program runs, and may compare two results by address. ZRI_OK has a row as
    // well, so 0 gives a valid entry and a non-null result does not mean failure.
    if (entry.nCode == code) return &entry;
  }
  // Reached for numbers between the listed ones, such as -7 or -37, and for any positive code.
  // Null keeps an unknown code distinct from a real ZRI_ERR_FAILED, so a caller can still show the
  // number it was given; it has to test for null before it reads a field, then look up
  // ZRI_ERR_FAILED for the text.
  return nullptr;
}
