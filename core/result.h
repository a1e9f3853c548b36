#pragma once
// Result codes shared by every subsystem. Subsystems add their own beside these.

namespace Ferrolite {

constexpr int kOk = 0;
constexpr int kFailed = -1;
// input incomplete / more to come, or a timer or pool callback that did work and stays
constexpr int kContinue = 2023;
constexpr int kNoMemory = 1005;
// a refusal: too long, malformed, or close the connection
constexpr int kRefused = 110;
constexpr int kWouldBlock = 111;
// no management command is named by the path
constexpr int kNoCommand = 1009;

}  // namespace Ferrolite

namespace Ferrolite {

// the SRT caller client: no socket or address, a connection refused at once
constexpr int kSrtNoSocket = 107;
constexpr int kSrtConnRefused = 102;

}  // namespace Ferrolite
