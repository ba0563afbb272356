// Ferrin, the RTSP streaming server. It reads no command line and no configuration file: the
// configuration is compiled in, and the few installation settings come from the environment.
#include "NetFramework/NetHandler.h"
#include "StreamApp/OpenFileLimit.h"
#include "StreamApp/StreamApp.h"

#include <unistd.h>

#include <cstdio>

int main() {
  using Orvex::NetFramework::CNetThread;
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // log lines reach a file or pipe as they are written
  // Each client takes a socket and often a file: the soft limit (1024 in many shells) is no measure.
  Orvex::StreamApp::raiseOpenFileLimit();
  if (CNetThread::CreateThreadPool() < 0) {
    std::fputs("创建线程池失败!\n", stderr);
    CNetThread::DestroyThreadPool();
    return -1;
  }
  if (Orvex::StreamApp::startStreamServer(554) < 0) return 1;
  for (;;) ::usleep(1000 * 1000);
}
