#pragma once

namespace vellumly::llm {

// The running chat engine server.
struct LlmState {};
// The running embedding engine server.
struct EmbState {};
// The acceleration the chat server was last started with.
struct AccelState {};
// Model downloads in progress.
struct DownloadState {};

}  // namespace vellumly::llm
