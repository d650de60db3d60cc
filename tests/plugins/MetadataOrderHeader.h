// A registration from a header, inside MetadataOrder.cpp's unit: it runs between that unit's
// first and third.
#pragma once

PLUGINLOADER_PLUGIN("order", "a2", "core", "", "", init);
