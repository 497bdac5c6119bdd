// Sending the diagnostics report with the user's message to the feedback service. Every report
// carries a proof of work (a nonce that makes a SHA-256 digest start with 20 zero bits), so the
// service can turn away floods cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::app {

inline constexpr int kFeedbackZeroBits = 20;
inline constexpr std::uint64_t kFeedbackNonceLimit = 199'999'999;  // the last candidate tried
inline constexpr std::chrono::seconds kFeedbackConnectTimeout{10};
inline constexpr std::chrono::seconds kFeedbackRequestTimeout{30};
inline constexpr std::size_t kFeedbackMaxAnswer = 1u << 20;
inline constexpr std::string_view kFeedbackPath = "/v1/feedback";

inline constexpr const char* kClockWrong = "This computer's clock looks wrong. Fix the system time and try again.";
inline constexpr const char* kNotPrepared = "The report could not be prepared. Please try again.";
inline constexpr const char* kUnreachable =
    "The report could not reach our server. Use Email Instead or Copy Report and send it another way.";
inline constexpr const char* kDuplicate =
    "This exact report was already sent. If you have new details, add them to the message and send again.";
inline constexpr const char* kDailyLimit =
    "You have sent several reports today. Please try again tomorrow, or use Email Instead.";
inline constexpr const char* kRefused =
    "The server could not accept the report. Use Email Instead or Copy Report and send it another way.";

// Leading zero bits of a digest, most significant bit of the first byte first.
int leading_zero_bits(const unsigned char* digest, std::size_t size);

// The text hashed for candidate n: "{ts}.{n}.{digest}".
std::string proof_text(std::int64_t ts, std::uint64_t n, std::string_view digest_hex);

// The first n (0..limit) whose proof text hashes to at least `zero_bits` leading zero bits.
std::optional<std::uint64_t> find_feedback_nonce(std::int64_t ts, std::string_view digest_hex,
                                                 int zero_bits = kFeedbackZeroBits,
                                                 std::uint64_t limit = kFeedbackNonceLimit);

// SHA-256 of message + "\n" + report, as hex.
std::string feedback_digest(std::string_view message, std::string_view report);

// The compact JSON body, members in their fixed order.
std::string feedback_body(std::string_view app_version, std::string_view report, std::string_view message,
                          std::uint64_t nonce, std::string_view os, std::int64_t ts);

// The endpoint for a base address; none when the base is empty, not a URL, or plain http to a
// host other than the loopback (reports carry engine logs: they only travel encrypted).
std::optional<std::string> feedback_endpoint(std::string_view base);

// The answer for a status and body: the id or "received" for 202; a CommandError otherwise.
std::string feedback_answer(long status, std::string_view body);

core::Reply send_feedback(core::Call& call);

}  // namespace vellumly::app
