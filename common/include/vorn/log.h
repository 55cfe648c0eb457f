/* SPDX-License-Identifier: MIT */
// The one log macro of the libraries and the tools. Every line goes to syslog(3) under the
// caller's identity and begins "unit:line ", the reporting unit's file name and the line of
// the call. The format must be a string literal: the prefix is joined to it when compiling, so
// no argument is added and no __VA_OPT__ is needed (cppcheck 2.10 cannot parse that).
#pragma once

#include <syslog.h>

#include <cstring>

#define VORN_LOG_TEXT_(x) #x
#define VORN_LOG_TEXT(x)  VORN_LOG_TEXT_(x)

// VORN_LOG(priority, format, arguments...)
#define VORN_LOG(priority, ...) syslog(priority, __FILE_NAME__ ":" VORN_LOG_TEXT(__LINE__) " " __VA_ARGS__)
// VORN_LOG_ERR(format, arguments...)
#define VORN_LOG_ERR(...) VORN_LOG(LOG_ERR, __VA_ARGS__)

namespace vorn {

// The system's text for an errno value, as strerror(3) gives it, but in a buffer of its own:
// strerror's may be overwritten by another thread. (GCC's -Wpedantic refuses syslog's %m.)
//   VORN_LOG_ERR("Failed to open [%s]. %s", path, vorn::ErrorText(errno).c_str());
class ErrorText {
public:
    explicit ErrorText(int error) noexcept : text_(strerror_r(error, buffer_, sizeof buffer_)) {}
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;
    const char* c_str() const noexcept { return text_; }

private:
    char buffer_[128] = {};
    const char* text_;
};

}  // namespace vorn
