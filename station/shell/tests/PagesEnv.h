// A temporary world with a small language file and a few station users for the page tests.
#pragma once

#include "TestEnv.h"
#include "VkSessionMgr.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

// Gives the page tests their surroundings: a language file with Chinese and English texts, two
// stored users and a bounded wait on the event loop. PagesWorld writes the text into its temporary
// folder as vaskorlang.xml, so it has to exist before a page is built. AddStationUsers stores its
// users through a session manager supplied by the caller. The English block has entries that the
// Chinese one lacks, such as Msg_searchfailed, so a test that needs those texts has to switch to
// English.
inline const char *PagesLanguageFile()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Language>
  <Chinese>
    <T_lang value="语言"/><T_Chinese value="中文"/><T_English value="英文"/>
    <Btn_login value="登录"/><Btn_cancel value="取消"/>
    <Msg_userempty value="用户名为空"/><Msg_usernotexist value="用户不存在"/><Msg_pwderror value="密码错误"/>
    <T_logtype value="日志类型"/><T_devicelog value="设备日志"/><T_nativelog value="本地日志"/>
    <T_latestthrday value="最近三天"/><T_latestweek value="最近一周"/>
    <T_latesthalfmon value="最近半月"/><T_latestmon value="最近一月"/>
    <T_index value="序号"/><T_notice value="提示"/><T_Notice value="注意"/>
    <Msg_searchedlogcount value="条数"/><Msg_logextend value="仅显示最新"/>
  </Chinese>
  <English>
    <T_lang value="Language"/><T_Chinese value="Chinese"/><T_English value="English"/>
    <Btn_login value="Login"/><Btn_cancel value="Cancel"/>
    <Msg_userempty value="No user name"/><Msg_usernotexist value="No such user"/><Msg_pwderror value="Wrong password"/>
    <T_logtype value="Log type"/><T_devicelog value="Device log"/><T_nativelog value="Station log"/>
    <T_latestthrday value="Last 3 days"/><T_latestweek value="Last week"/>
    <T_latesthalfmon value="Last half month"/><T_latestmon value="Last month"/>
    <T_index value="No."/><T_notice value="Notice"/><T_Notice value="Attention"/>
    <T_cancelalarm value="Cancel alarm"/><T_logoutuser value="Log out"/>
    <Msg_nopermission value="No permission"/><Msg_endtimeisearlier value="End before start"/>
    <Msg_issearching value="Searching"/><Msg_searchfailed value="Search failed"/>
    <Msg_searchedlogcount value="Found"/><Msg_logextend value="newest only"/>
  </English>
</Language>
)";
}

class PagesWorld : public TempWorld {
public:
    // TempWorld's constructor has already redirected the program folder. A failed write marks the
    // test as failed but returns only from write(), so construction goes on.
    PagesWorld() { write("vaskorlang.xml", PagesLanguageFile()); }
};

// Stored station users: "Alice" (password "abc123", all rights), "Bob" ("b0b", no log right).
inline void AddStationUsers(VkSessionMgr &s)
{
    s.SetUserProperty(VkSessionMgr::VkUserProperty("Alice", "abc123", VkSessionMgr::RightAll));
    s.SetUserProperty(VkSessionMgr::VkUserProperty("Bob", "b0b", VkSessionMgr::RightDelFile));
}

// Runs the event loop until cond holds; false when it did not within the limit.
template <class F>
bool SpinUntil(F cond, int limitMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        // Checked only between rounds, so a slow handler or condition can overrun the limit.
        if (t.elapsed() > limitMs)
            return false;
        // Returns as soon as nothing is pending, or after about 10 ms of work; it does not sleep
        // until an event arrives.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
