// Symbol visibility for libPluginLoader: everything is hidden unless marked.
#pragma once

#define PLUGINLOADER_EXPORT __attribute__((visibility("default")))
