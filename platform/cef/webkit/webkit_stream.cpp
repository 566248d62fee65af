// A GInputStream that reads a resource handler's body as WebKit asks for it,
// so no file is ever held whole.
#include "cef/webkit/webkit.h"

namespace cef::webkit {
namespace {

struct HandlerStream {
  GInputStream parent;
  CefResourceHandler* handler;
};
struct HandlerStreamClass {
  GInputStreamClass parent;
};

gpointer g_parentClass = nullptr;

gssize Read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  CefResourceHandler* handler = reinterpret_cast<HandlerStream*>(stream)->handler;
  return handler ? static_cast<gssize>(handler->ReadBody(buffer, count)) : 0;
}

gboolean Close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<HandlerStream*>(stream);
  if (self->handler) self->handler->Release();
  self->handler = nullptr;
  return TRUE;
}

void Finalize(GObject* object) {
  Close(G_INPUT_STREAM(object), nullptr, nullptr);
  G_OBJECT_CLASS(g_parentClass)->finalize(object);
}

void ClassInit(gpointer klass, gpointer) {
  g_parentClass = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = Read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = Close;
}

GType HandlerStreamType() {
  static const GType type =
      g_type_register_static_simple(G_TYPE_INPUT_STREAM, "KivoHandlerStream", sizeof(HandlerStreamClass), ClassInit,
                                    sizeof(HandlerStream), nullptr, GTypeFlags{});
  return type;
}

}  // namespace

GInputStream* NewHandlerStream(CefRefPtr<CefResourceHandler> handler) {
  auto* stream = static_cast<HandlerStream*>(g_object_new(HandlerStreamType(), nullptr));
  stream->handler = handler.get();
  stream->handler->AddRef();
  return G_INPUT_STREAM(stream);
}

}  // namespace cef::webkit
