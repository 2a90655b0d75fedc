// The application handle of the window: events go to the page through the
// main-thread queue, in the order they were emitted, whatever thread emits
// them; allowed folders widen the media server's scope.
#pragma once

#include <atomic>
#include <memory>

#include "app/lib/app_handle.h"
#include "platform/webkit/bridge.h"
#include "platform/webkit/main_queue.h"
#include "platform/webkit/media_server.h"

namespace dazo {

class WindowApp final : public AppHandle {
 public:
  WindowApp(std::shared_ptr<MainQueue> queue, std::shared_ptr<MediaScope> scope)
      : queue_(std::move(queue)), scope_(std::move(scope)) {}

  // The bridge must outlive every event posted after this.
  void attach(PageBridge* bridge) { bridge_ = bridge; }
  void allow_asset_dir(const std::filesystem::path& dir) override { scope_->allow(dir); }

 protected:
  Result<void, std::string> deliver(std::string_view name, std::string payload_json) override;

 private:
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<MediaScope> scope_;
  std::atomic<PageBridge*> bridge_ = nullptr;
};

// A web view for the application's pages: the bridge's user script (main
// frame, own pages only), the engine's settings, automation when allowed.
WebKitWebView* make_page_view(WebKitWebContext* context, const MediaServer& media, bool automation);

}  // namespace dazo
