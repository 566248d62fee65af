// The C entry points the game looks up in the plug-in file.
#include "nothrow_new.h"
#include "rf2_plugin.h"

#if defined(_WIN32)
#define KIVO_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define KIVO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

KIVO_PLUGIN_EXPORT const char* GetPluginName() { return rf2plugin::kPluginName; }
KIVO_PLUGIN_EXPORT int GetPluginType() { return rf2::kPluginTypeInternals; }
KIVO_PLUGIN_EXPORT int GetPluginVersion() { return rf2::kInternalsVersion; }
// The game holds the object as the kit's PluginObject, whose address is not
// the object's own: the casts below move the pointer both ways (null stays
// null). Out of memory, the game gets null: no plug-in object.
KIVO_PLUGIN_EXPORT rf2::PluginObject* CreatePluginObject() { return new (std::nothrow) rf2plugin::RF2Plugin(); }
KIVO_PLUGIN_EXPORT void DestroyPluginObject(rf2::PluginObject* object) {
  delete static_cast<rf2plugin::RF2Plugin*>(object);
}
