// Who the application is: its names, version, the scheme of its deep links
// and pages, and the origin its own pages load from.
#pragma once

namespace zx {

inline constexpr const char* kProductName = "Zemlox-QTV";
inline constexpr const char* kAppVersion = "1.0.1";
inline constexpr const char* kAppDescription = "Live telop broadcasting app for sports";
inline constexpr const char* kAppAuthor = "Zemlox";
inline constexpr const char* kUrlScheme = "zemlox";  // deep links and the page scheme
inline constexpr const char* kPageHost = "app";      // pages load from zemlox://app/...
inline constexpr const char* kPageOrigin = "zemlox://app";
inline constexpr const char* kVendorSite = "https://zemlox.live/";
inline constexpr const char* kReceiverTitle = "Zemlox-QTV Receiver";

}  // namespace zx
