// One QApplication for all widget tests. Their program folder is a scratch folder that holds
// the language file below and a link to the generated Skin/ folder, as the program's own
// folder does.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ProgramTempDir.h"
#include "TestApplication.h"
#include "QtLeaks.h"
#include "VkTrace.h"

namespace {
const char kLanguageFile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Language>
 <Chinese>
  <T_notice value="提示"/>
  <T_infonotice value="信息提示"/>
  <T_clear value="清空"/>
  <Msg_AlarmStorageLost value="存储丢失"/>
  <Btn_ok value="确定"/>
  <Btn_cancel value="取消"/>
  <T_unknownsystem value="未知系统"/>
  <T_year value="年"/>
  <T_month value="月"/>
  <T_timesel value="时间"/>
  <T_sunday value="日"/><T_monday value="一"/><T_tuesday value="二"/><T_wednesday value="三"/>
  <T_thursday value="四"/><T_friday value="五"/><T_saturday value="六"/>
  <T_january value="一月"/><T_february value="二月"/><T_march value="三月"/><T_april value="四月"/>
  <T_may value="五月"/><T_june value="六月"/><T_july value="七月"/><T_august value="八月"/>
  <T_september value="九月"/><T_october value="十月"/><T_november value="十一月"/><T_december value="十二月"/>
 </Chinese>
 <English>
  <T_notice value="Notice"/>
  <T_year value=" "/>
 </English>
</Language>
)";
}  // namespace

// Under the leak checker: what Qt keeps until the process ends, by the functions that own it.
extern "C" const char* __lsan_default_suppressions()
{
    return kQtLeakSuppressions;
}

extern "C" const char* __lsan_default_options()
{
    return kQtLeakOptions;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a runtime folder Qt makes /tmp/runtime-<user> and leaves it there.
    static testkit::ProgramTempDir runtimeDir("vkruntime");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && !runtimeDir.path().empty())
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 2;
    QFile lang(scratch.filePath("vaskorlang.xml"));
    if (!lang.open(QIODevice::WriteOnly) || lang.write(kLanguageFile) < 0)
        return 2;
    lang.close();
#ifdef VK_BIN_DIR
    QFile::link(QStringLiteral(VK_BIN_DIR "/Skin"), scratch.filePath("Skin"));
#endif
    VkSetProgramDir(scratch.path());
    return RUN_ALL_TESTS();
}
