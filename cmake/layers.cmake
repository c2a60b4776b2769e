# The engine's subsystems and what each may use. Each folder src/<name> is its own
# object library, compiled with an include path that shows only the src/ folders it
# may use (a folder of links below the build tree), so an include across the
# layering does not build. A folder's sources are picked up by a glob, also when the
# folder is still empty or absent. kerrow_core is made of all of them.
set(KW_LAYERS common platform media compositor AudioFilter audio slide tools)
set(KW_LAYER_USES_common "")
set(KW_LAYER_USES_platform common)
set(KW_LAYER_USES_media common platform)
set(KW_LAYER_USES_compositor common platform media)
set(KW_LAYER_USES_AudioFilter common platform)
# The audio pipeline knows no project: the threads that drive it from a project and
# the project's audio-track calls are slide's, and a playing track sees only the
# project's AudioPlayback.
set(KW_LAYER_USES_audio common platform media compositor AudioFilter)
set(KW_LAYER_USES_slide common platform media compositor AudioFilter audio)
set(KW_LAYER_USES_tools common platform media audio)

# Every folder below src/ must be a known subsystem.
file(GLOB kw_src_entries LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
foreach(entry ${kw_src_entries})
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name IN_LIST KW_LAYERS)
    message(FATAL_ERROR "src/${name} is not a subsystem of cmake/layers.cmake: add it to KW_LAYERS with what it may use")
  endif()
endforeach()

# An include that climbs out of its folder ("../") would walk past the layering.
file(GLOB_RECURSE kw_layer_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp
     ${CMAKE_SOURCE_DIR}/src/*.c)
foreach(f ${kw_layer_files})
  file(STRINGS ${f} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${f}: includes by a relative path out of its folder (${climbing}); include through the subsystem's header")
  endif()
endforeach()

set(KW_LAYER_LINK_ROOT ${CMAKE_BINARY_DIR}/layers)

# Gives `target` the compile settings of the subsystem `layer`: its own view of src/
# (the layer and what it may use), the public headers and the third-party libraries.
function(kw_layer_compile_settings target layer)
  target_include_directories(${target} PRIVATE
    ${KW_LAYER_LINK_ROOT}/${layer} ${CMAKE_SOURCE_DIR}/include
    ${YUV_INCLUDE_DIR} ${RESAMPLE_INCLUDE_DIR} ${WEBRTC_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE KW_BUILDING_LIBRARY=1 WEBRTC_POSIX=1 WEBRTC_LINUX=1)
  # Only the usage requirements (include folders, flags) of the libraries matter for
  # objects; the libraries themselves are linked through kerrow_core.
  target_link_libraries(${target} PRIVATE
    PkgConfig::FFMPEG PkgConfig::SOX PkgConfig::SOUNDTOUCH PkgConfig::PNG PkgConfig::JPEG PkgConfig::ZLIB
    PkgConfig::WEBPENC Threads::Threads)
endfunction()

set(KW_LAYER_OBJECTS)
foreach(layer ${KW_LAYERS})
  # The view of src/ of this layer: links to its own folder and those it may use.
  set(view ${KW_LAYER_LINK_ROOT}/${layer})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(used ${layer} ${KW_LAYER_USES_${layer}})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${used} ${view}/${used} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp ${CMAKE_SOURCE_DIR}/src/${layer}/*.c)
  # A layer without sources yet still gets its library (a stub), so that what
  # comes needs no edit here.
  set(stub ${KW_LAYER_LINK_ROOT}/${layer}_layer.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Objects of src/${layer}; empty while the folder has no sources.\n")
  endif()
  add_library(kw_${layer} OBJECT ${srcs} ${stub})
  kw_layer_compile_settings(kw_${layer} ${layer})
  list(APPEND KW_LAYER_OBJECTS $<TARGET_OBJECTS:kw_${layer}>)
endforeach()

add_library(kerrow_core STATIC ${KW_LAYER_OBJECTS})
# Tests, benchmarks, fuzz targets and the sibling tools may include everything.
target_include_directories(kerrow_core PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src
  ${YUV_INCLUDE_DIR} ${RESAMPLE_INCLUDE_DIR} ${WEBRTC_INCLUDE_DIR})
target_compile_definitions(kerrow_core PUBLIC KW_BUILDING_LIBRARY=1 WEBRTC_POSIX=1 WEBRTC_LINUX=1)
target_link_libraries(kerrow_core PUBLIC
  PkgConfig::FFMPEG PkgConfig::SOX PkgConfig::SOUNDTOUCH PkgConfig::PNG PkgConfig::JPEG PkgConfig::ZLIB
  PkgConfig::WEBPENC ${YUV_LIBRARY} ${RESAMPLE_LIBRARY} ${WEBRTC_LIBRARY}
  Threads::Threads ${CMAKE_DL_LIBS})

# Probes of the layering, built by the test common.LayeringForbidsIncludes: each
# compiles one include with a layer's settings; "no" probes must fail to build,
# "yes" probes (the controls) must build.
set(KW_LAYER_PROBES
  "media:slide/slide_context.h:no"
  "platform:media/media.h:no"
  "common:platform/platform.h:no"
  "compositor:slide/slide_context.h:no"
  "AudioFilter:media/media.h:no"
  "tools:slide/slide_context.h:no"
  "media:platform/platform.h:yes"
  "compositor:media/media.h:yes"
  "slide:media/media.h:yes"
  "audio:slide/slide_context.h:no"
  "slide:audio/audio.h:yes"
  "tools:media/media.h:yes")
foreach(entry ${KW_LAYER_PROBES})
  string(REPLACE ":" ";" probe "${entry}")
  list(GET probe 0 layer)
  list(GET probe 1 header)
  list(GET probe 2 allowed)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" id)
  set(src ${KW_LAYER_LINK_ROOT}/probes/${id}.cpp)
  file(WRITE ${src} "#include \"${header}\"\nint kw_layer_probe_${id}() { return 0; }\n")
  add_library(kw_probe_${id} OBJECT ${src})
  kw_layer_compile_settings(kw_probe_${id} ${layer})
  set_target_properties(kw_probe_${id} PROPERTIES EXCLUDE_FROM_ALL ON)
endforeach()
