#include "host/window/gtk/main_window.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/process/own_environment.h"
#include "host/window/page_routes.h"

namespace tolvan::host::window::embedded {
// Generated at build time from host/window/gtk/*.js (see cmake/window.cmake).
struct File {
  std::string_view name;
  std::string_view data;
};
extern const File kScripts[];
extern const std::size_t kScriptCount;
}  // namespace tolvan::host::window::embedded

namespace tolvan::host::window {
namespace {

// The script world of the link script, apart from the page's own.
constexpr const char* kLinkWorld = "tolvan-links";
constexpr const char* kPageChannel = "tolvan";
constexpr const char* kLinkChannel = "opener";

std::string_view compiledInScript(std::string_view name) {
  for (std::size_t i = 0; i < embedded::kScriptCount; ++i)
    if (embedded::kScripts[i].name == name) return embedded::kScripts[i].data;
  throw std::runtime_error("the compiled-in script " + std::string(name) + " is missing");
}

bool hasExtension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Whether this machine has a graphics device that draws in hardware: an EGL device
// behind a DRM node that is not a software renderer. EGL is loaded here only to
// ask (WebKit loads it anyway when it composites); listing devices opens no
// display and compiles no shader, so the question costs the start a few
// milliseconds at most.
bool hasHardwareGpu() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (egl == nullptr) return false;
  auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
  auto queryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(egl, "eglQueryString"));
  if (getProc == nullptr || queryString == nullptr) return false;
  if (!hasExtension(queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return false;
  auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(getProc("eglQueryDevicesEXT"));
  auto deviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(getProc("eglQueryDeviceStringEXT"));
  if (queryDevices == nullptr || deviceString == nullptr) return false;
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (queryDevices(16, devices, &count) != EGL_TRUE) return false;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = deviceString(devices[i], EGL_EXTENSIONS);
    if (hasExtension(extensions, "EGL_EXT_device_drm") && !hasExtension(extensions, "EGL_MESA_device_software"))
      return true;
  }
  return false;
}

// Messages for the page, queued by any thread and delivered in order on the main
// thread. `view` is set and cleared on the main thread only.
struct Outbox {
  WebKitWebView* view = nullptr;
  std::mutex mutex;
  std::deque<std::string> queue;
  guint pending = 0;  // the idle source that will deliver the queue, 0 when none
};

gboolean deliverQueued(gpointer data) {
  auto& outbox = **static_cast<std::shared_ptr<Outbox>*>(data);
  std::deque<std::string> messages;
  {
    std::lock_guard lock(outbox.mutex);
    messages.swap(outbox.queue);
    outbox.pending = 0;
  }
  if (outbox.view == nullptr) return G_SOURCE_REMOVE;
  for (const std::string& message : messages) {
    std::string script = deliveryScript(message);
    webkit_web_view_evaluate_javascript(outbox.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Always through an idle source of the main context, never called in place:
// g_main_context_invoke would run the delivery on the calling thread whenever that
// thread can acquire the main context (between two turns of the main loop, or once
// it has ended), and WebKit must only ever be called from the main thread.
void post(const std::shared_ptr<Outbox>& outbox, std::string message) {
  std::lock_guard lock(outbox->mutex);
  outbox->queue.push_back(std::move(message));
  if (outbox->pending != 0) return;
  outbox->pending = g_idle_add_full(G_PRIORITY_DEFAULT, deliverQueued, new std::shared_ptr<Outbox>(outbox),
                                    [](gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); });
}

// Once nothing posts any more: drops what was not delivered.
void closeOutbox(Outbox& outbox) {
  outbox.view = nullptr;
  guint pending = 0;
  {
    std::lock_guard lock(outbox.mutex);
    std::swap(pending, outbox.pending);
    outbox.queue.clear();
  }
  if (pending != 0) g_source_remove(pending);
}

// What the signal and scheme handlers need; lives on runApplication's stack.
struct WindowState {
  const WindowHooks* hooks = nullptr;
  std::string contentSecurityPolicy;
  std::filesystem::path appData;
  std::vector<std::string> assetScope;  // the configuration record's
  std::string pageUri;
  WebKitWebView* view = nullptr;
  bool allowContextMenu = false;
};

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  std::string_view bytes = response.bytes();
  if (response.body) {
    GBytes* owned = g_bytes_new(bytes.data(), bytes.size());
    stream = g_memory_input_stream_new_from_bytes(owned);
    g_bytes_unref(owned);
  } else {
    // Compiled-in bytes live for the whole run.
    stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  }
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), response.reason.c_str());
  webkit_uri_scheme_response_set_content_type(answer, response.mimeType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.mimeType.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

const char* methodOf(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method != nullptr ? method : "GET";
}

void onPageRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  finish(request, pageResponse(webkit_uri_scheme_request_get_uri(request), methodOf(request), state->contentSecurityPolicy));
}

void onAssetRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  finish(request, assetResponse(webkit_uri_scheme_request_get_uri(request), methodOf(request), state->appData,
                                  state->assetScope));
}

// The text of a message posted from the window's own page; nullopt for anything
// else (another document, a value that is not a text).
std::optional<std::string> messageFromOwnPage(const WindowState& state, WebKitJavascriptResult* result) {
  if (state.view == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(state.view);
  if (uri == nullptr || !isOwnPage(uri)) return std::nullopt;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (std::optional<std::string> text = messageFromOwnPage(*state, result)) state->hooks->receive(std::move(*text));
}

void onLinkMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (std::optional<std::string> url = messageFromOwnPage(*state, result)) state->hooks->openLink(std::move(*url));
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && isOwnPage(uri)) return FALSE;  // WebKit goes on as usual
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<WindowState*>(data)->allowContextMenu ? FALSE : TRUE;
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A web process that crashed leaves an empty window; the page is loaded afresh
// and asks the interface for a whole render again.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the page's web process ended unexpectedly; loading the page again\n");
  webkit_web_view_load_uri(view, static_cast<WindowState*>(data)->pageUri.c_str());
}

void applyWindowConfig(GtkWindow* window, const config::WindowConfig& w, const config::WindowIcon& icon) {
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry hints{};
  int mask = 0;
  if (w.minWidth || w.minHeight) {
    hints.min_width = static_cast<int>(w.minWidth.value_or(0));
    hints.min_height = static_cast<int>(w.minHeight.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.maxWidth || w.maxHeight) {
    hints.max_width = static_cast<int>(w.maxWidth.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(w.maxHeight.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_skip_taskbar_hint(window, w.skipTaskbar);
  gtk_window_set_keep_above(window, w.alwaysOnTop);
  gtk_window_set_keep_below(window, w.alwaysOnBottom);
  gtk_window_set_focus_on_map(window, w.focus);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (w.maximized) gtk_window_maximize(window);
  if (w.fullscreen) gtk_window_fullscreen(window);
  if (!icon.rgba.empty()) {
    // The pixels are compiled in and outlive the pixbuf.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

WebKitWebView* makeWebView(WindowState& state, const config::WindowConfig& w, bool hardwareGpu) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
  webkit_web_context_register_uri_scheme(context, kPageScheme.data(), onPageRequest, &state, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme.data(), onAssetRequest, &state, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::tolvan", G_CALLBACK(onPageMessage), &state);
  webkit_user_content_manager_register_script_message_handler(content, kPageChannel);
  g_signal_connect(content, "script-message-received::opener", G_CALLBACK(onLinkMessage), &state);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kLinkChannel, kLinkWorld);
  std::string linkScript(compiledInScript("link_opener.js"));
  WebKitUserScript* script =
      webkit_user_script_new_for_world(linkScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLinkWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", w.javascriptEnabled ? TRUE : FALSE,
      "enable-developer-extras", w.devtools ? TRUE : FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", FALSE,
      // Composited on the GPU when the machine has one. Without one, the page is
      // drawn by the CPU: compositing through software GL more than doubles the
      // time to the first render (far more on a first start, while shaders
      // compile). Only the blur behind a sheet's dimmed backdrop needs
      // compositing; the dimming stays.
      "hardware-acceleration-policy",
      hardwareGpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);  // the view holds what it needs

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &state);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
  return view;
}

// A request to end (SIGTERM from a logout or shutdown, SIGINT from a terminal)
// takes the same road as closing the window, so what must survive is saved.
struct Lifetime {
  GtkWidget* window = nullptr;
  bool closed = false;
};

gboolean onEndRequested(gpointer data) {
  auto* life = static_cast<Lifetime*>(data);
  if (!life->closed) gtk_widget_destroy(life->window);
  return G_SOURCE_CONTINUE;
}

// Closing is never intercepted: the window goes, and with it the loop.
void onWindowDestroyed(GtkWidget*, gpointer data) {
  static_cast<Lifetime*>(data)->closed = true;
  gtk_main_quit();
}

}  // namespace

void runApplication(const config::ApplicationContext& context, const std::filesystem::path& appData,
                    const WindowHooks& hooks) {
  const config::WindowConfig& w = context.mainWindow();
  // The application id: the desktop matches the window to its desktop entry and icon
  // (named after the identifier) by it. Wayland takes the program name as the
  // window's app id, X11 the program name and class as its WM_CLASS.
  const std::string& id = context.configuration.identifier;
  g_set_prgname(id.c_str());
  g_set_application_name(context.configuration.productName.c_str());
  // Without a graphics device WebKit draws on the CPU. Told so before it starts
  // (through its environment, read by the window and by the page's web process),
  // it also skips setting up OpenGL in both processes, some 200 ms of the start
  // on a machine with only the software renderer. Set before GTK starts threads
  // of its own; an explicit setting of the user's is kept.
  const bool hardwareGpu = hasHardwareGpu();
  if (!hardwareGpu) process::setForThisProgram("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  if (!gtk_init_check(nullptr, nullptr))
    throw std::runtime_error("running the application failed: cannot open a display");
  gdk_set_program_class(id.c_str());

  WindowState state;
  state.hooks = &hooks;
  state.contentSecurityPolicy = context.configuration.security.contentSecurityPolicy;
  state.appData = appData;
  state.assetScope = context.configuration.security.assetScope;
  state.pageUri = pageAddress(w.url);
  state.allowContextMenu = w.devtools;

  // The page starts loading first: its web process starting is the longest step
  // to the first render, and it goes on while the window is made and the
  // interface starts. No message of the page is handled before the main loop runs.
  WebKitWebView* view = makeWebView(state, w, hardwareGpu);
  g_object_ref_sink(view);  // held here until the window holds it
  state.view = view;
  webkit_web_view_load_uri(view, state.pageUri.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) throw std::runtime_error("running the application failed: the window cannot be created");
  applyWindowConfig(GTK_WINDOW(window), w, context.defaultWindowIcon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_unref(view);
  Lifetime life{window, false};
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), &life);
  const guint onTerm = g_unix_signal_add(SIGTERM, onEndRequested, &life);
  const guint onInt = g_unix_signal_add(SIGINT, onEndRequested, &life);

  auto outbox = std::make_shared<Outbox>();
  outbox->view = view;
  hooks.start([outbox](std::string message) { post(outbox, std::move(message)); });
  if (w.visible) gtk_widget_show_all(window);
  gtk_main();
  g_source_remove(onTerm);
  g_source_remove(onInt);

  // The window and its view are gone; nothing reaches them any more.
  outbox->view = nullptr;
  state.view = nullptr;
  hooks.stop();
  closeOutbox(*outbox);
}

}  // namespace tolvan::host::window
