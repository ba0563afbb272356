#include "VkSessionMgr.h"

std::atomic<int> VkSessionMgr::s_logDuration{1};
std::atomic<int> VkSessionMgr::s_language{0};

int VkSessionMgr::GetLogDuration() { return s_logDuration.load(); }
int VkSessionMgr::GetLanguage() { return s_language.load(); }
