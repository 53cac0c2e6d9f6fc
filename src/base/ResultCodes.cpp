#include "base/ResultCodes.h"

#include "ZRInterM.h"
#include "base/Text.h"

namespace {

struct CodeMessage {
  int nCode;
  const char* pszMessage;
};

// This translation unit is compiled with a GBK execution character set.
constexpr CodeMessage kMessages[] = {
    {0, "[ZRI]成功."},
    {-2, "[ZRI]通讯超时."},
    {-3, "[ZRI]无法和服务器建立连接[C]，请检查服务器的IP和端口号."},
    {-4, "[ZRI]发送数据出错."},
    {-5, "[ZRI]接收数据出错."},
    {-6, "[ZRI]内部错误，没有结果."},
    {-11, "[ZRI]无法和服务器正常通讯[E]，请检查服务器的IP和端口号."},
    {-12, "[ZRI]无法和服务器正常通讯[L]，请检查服务器的IP和端口号."},
    {-13, "[ZRI]OEM错误."},
    {-14, "[ZRI]调用参数错误."},
    {-15, "[ZRI]已经初始化过了."},
    {-16, "[ZRI]初始化错误."},
    {-17, "[ZRI]接口还没有初始化."},
    {-18, "[ZRI]接口启动失败."},
    {-19, "[ZRI]接口停止失败."},
    {-20, "[ZRI]和服务器的连接还未建立，无法执行命令."},
    {-21, "[ZRI]接口已经启动了."},
    {-22, "[ZRI]定义了回调函数，无法通过API接收推送数据."},
    {-23, "[ZRI]无法创建连接的socket套接字，连接失败."},
    {-24, "[ZRI]无法解析域名，请检查服务器地址设置是否正确，连接失败."},
    {-25, "[ZRI]SOCKS代理不支持域名，连接失败."},
    {-26, "[ZRI]无法连接SOCKS代理服务器，可能SOCKS代理服务器没开或者设置错误，连接失败."},
    {-27, "[ZRI]无法向SOCKS代理服务器发送数据，连接失败."},
    {-28, "[ZRI]无法从SOCKS代理服务器接收数据，连接失败."},
    {-29, "[ZRI]SOCKS代理服务器密码校验失败，连接失败."},
    {-30, "[ZRI]服务器拒绝连接，可能服务器没开或者端口号设置不对，连接失败."},
    {-31, "[ZRI]服务器没有找到，可能是服务器地址设置错误，连接超时."},
    {-32, "[ZRI]没有能够到达服务器的路由，可能本地网络设置有问题，连接失败."},
    {-33, "[ZRI]无法连接HTTP代理服务器，可能HTTP代理服务器没开或者设置错误，连接失败."},
    {-34, "[ZRI]无法向HTTP代理服务器发送数据，连接失败."},
    {-35, "[ZRI]无法从HTTP代理服务器接收数据，连接失败."},
    {-36, "[ZRI]HTTP代理服务器密码校验失败，连接失败."},
    {-100, "[ZRI]系统错误，连接号越界，无法进行操操作."},
    {-1000, "[ZRI]检查到退出信号1."},
    {-1001, "[ZRI]检查到退出信号2."},
};

constexpr const char* kUnknownMessage = "[ZRI]失败.";

}  // namespace

const char* GetResultMessage(int code) {
  for (const CodeMessage& entry : kMessages) {
    if (entry.nCode == code) return entry.pszMessage;
  }
  return kUnknownMessage;
}

extern "C" int ZRI_CALL ZRI_GetErrorMessage(int code, char* buffer, int size) {
  CopyText(GetResultMessage(code), buffer, size);
  return code;
}
