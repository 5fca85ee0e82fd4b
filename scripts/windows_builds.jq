# The Windows builds of CMakePresets.json, for scripts/windows_builds.sh:
# one line of tab-separated fields for each build, "build NAME PRESET
# BINARYDIR", in the presets' order, then "release NAME"; or one line
# "error WHAT" for a preset it cannot read. BINARYDIR is as the preset
# writes it: the script expands its macros. cmake/windows_builds.cmake reads
# the same fields, and checks more of them, at every configure.
def fails($what): "error\tCMakePresets.json: \($what)";
def text: type == "string" and test("^[^\t\n]+$");

[.configurePresets[]? | select(.vendor.velbrin.build != null)] as $builds
| (.vendor.velbrin.release // "") as $release
| [.configurePresets[]? | select(.vendor.velbrin.build == null and .toolchainFile != null) | .name] as $unnamed
| if ($unnamed | length) > 0 then
    fails("configure preset \($unnamed[0]), vendor.velbrin.build: missing, where its toolchainFile makes it a Windows build")
  elif ($builds | length) == 0 then fails("no configure preset has vendor.velbrin.build: no Windows build")
  else
    ($builds[] | .name as $preset
     | if (.vendor.velbrin.build | text | not) then fails("configure preset \($preset), vendor.velbrin.build: not a name")
       elif has("inherits") then fails("configure preset \($preset), inherits: a Windows build states its own fields, inheriting none")
       elif (.binaryDir | text | not) then fails("configure preset \($preset), binaryDir: missing")
       else "build\t\(.vendor.velbrin.build)\t\($preset)\t\(.binaryDir)"
       end),
    if ($release | text | not) then fails("the file's vendor map, vendor.velbrin.release: missing: which build is the release")
    else "release\t\($release)"
    end
  end
