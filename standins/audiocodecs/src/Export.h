// Entry points leave the stand-in libraries; nothing else does.
#ifndef AUDIOCODECS_EXPORT_H
#define AUDIOCODECS_EXPORT_H
#define STANDIN_API extern "C" __attribute__((visibility("default")))
#endif
