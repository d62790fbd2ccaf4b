# The Windows platform layer (velorin/platform/windows): the WebView2 window through the
# webview library's C API (libwebview.dll, loaded at run time, so nothing of it is needed to
# build), the page server, the dialogs, the clipboard, the registry and the processes.
file(GLOB VELORIN_WINDOWS_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/velorin/platform/windows/*.cpp)
set(VELORIN_WINDOWS_PLATFORM_LIBS ws2_32 mswsock bcrypt ole32 shell32 user32 comdlg32 advapi32 uuid)

# Adds the layer to `target` (velorin_platform in the whole build).
function(velorin_add_windows_platform target)
  target_sources(${target} PRIVATE ${VELORIN_WINDOWS_PLATFORM_SOURCES})
  target_link_libraries(${target} PUBLIC ${VELORIN_WINDOWS_PLATFORM_LIBS})
endfunction()

# The window program, velorin-window.exe: a GUI program, so it opens no console; `velorin`
# hands the window over to it.
function(velorin_add_windows_window_program app_target)
  add_executable(velorin-window WIN32 ${CMAKE_SOURCE_DIR}/velorin/app/windows_main.cpp)
  target_compile_options(velorin-window PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(velorin-window PRIVATE ${app_target})
endfunction()
