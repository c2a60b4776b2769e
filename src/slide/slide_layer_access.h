// The slide records as the compositor's layers see them.
#pragma once

// Registers, once per process, the functions through which layers read media and
// groups. Every maker of a layer context calls it before its first layer is added.
void SlideRegisterLayerAccess();
