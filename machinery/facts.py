"""The project's facts, each held once in a file of the tree and read here,
in-process, by every part of the machinery that needs it:

- project.json: Velbrin's version, the Debian distributions the project is
  proven on (oldest first), the Wine architectures (the project's word and
  Wine's WINEARCH), and the package table: each tool the project uses, the
  Debian package that brings it, its kind (program, module, cmake, library,
  file) and the roles that need it;
- tests/e2e/windows_versions.txt: the Windows versions Wine presents to the
  tests (the e2e driver's table; here, the name each is shown by and the
  first Wine that presents it, for the zip's README.txt);
- CMakePresets.json: the Windows builds (each configure preset whose vendor
  map names a toolchain), the release preset (the file's vendor map), and
  the harness preset (the Win32 programs that drive Velbrin under Wine).

CMake reads the same two files itself (cmake/facts.cmake). A file that
cannot be read, or a field not of its one form, is a FactsError naming the
file and the field. Everything here is pure: nothing is run, nothing is
written.
"""
import functools
import json
import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROLE = re.compile(r"[a-z][a-z0-9_]*")


class FactsError(Exception):
    """A file of facts that cannot be read, or a field not of its form."""


def _load(top, name):
    path = os.path.join(top, name)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise FactsError(f"{name} cannot be read ({e.strerror}): it holds the project's facts") from None
    except ValueError as e:
        raise FactsError(f"{name} is not JSON: {e}") from None


def _field(value, kind, where):
    if not isinstance(value, kind):
        raise FactsError(f"{where}: a JSON {type(value).__name__}, where a {kind.__name__} belongs")
    return value


def _text(value, where, form=None):
    _field(value, str, where)
    if not value or any(c in value for c in "\n\r\t") or (form and not form.fullmatch(value)):
        raise FactsError(f"{where}: {value!r} is not of its form")
    return value


@functools.lru_cache(maxsize=None)
def project(top=TOP):
    """project.json of the tree at TOP, checked field by field."""
    data = _field(_load(top, "project.json"), dict, "project.json")
    _text(data.get("version"), "project.json: version", re.compile(r"[0-9]+(\.[0-9]+)*"))
    for i, entry in enumerate(_field(data.get("distributions"), list, "project.json: distributions")):
        where = f"project.json: distributions[{i}]"
        _field(entry, dict, where)
        _text(entry.get("codename"), where + ".codename", re.compile(r"[a-z][a-z0-9]*"))
        _text(entry.get("debian"), where + ".debian", re.compile(r"[0-9]+"))
        _text(entry.get("wine"), where + ".wine", re.compile(r"[0-9]+\.[0-9]+"))
    if not data["distributions"]:
        raise FactsError("project.json: distributions: none")
    for i, entry in enumerate(_field(data.get("wine_architectures"), list, "project.json: wine_architectures")):
        where = f"project.json: wine_architectures[{i}]"
        _field(entry, dict, where)
        _text(entry.get("name"), where + ".name", re.compile(r"[a-z][a-z0-9]*"))
        if entry.get("winearch") not in ("win32", "win64"):
            raise FactsError(f"{where}.winearch: {entry.get('winearch')!r}, where win32 or win64 belongs")
    for name in ("roles", "kinds"):
        for key, text in _field(data.get(name), dict, f"project.json: {name}").items():
            _text(key, f"project.json: {name}", ROLE)
            _text(text, f"project.json: {name}.{key}")
    kinds = tuple(data["kinds"])
    for i, row in enumerate(_field(data.get("packages"), list, "project.json: packages")):
        where = f"project.json: packages[{i}]"
        _field(row, dict, where)
        _text(row.get("tool"), where + ".tool")
        _text(row.get("package"), where + ".package", re.compile(r"[a-z0-9][a-z0-9+.-]+(:[a-z0-9]+)?"))
        if row.get("kind") not in kinds:
            raise FactsError(f"{where}.kind: {row.get('kind')!r}, where one of {', '.join(kinds)} belongs")
        for role in _field(row.get("roles"), list, where + ".roles"):
            _text(role, where + ".roles", ROLE)
    return data


def fixed_roles(top=TOP):
    """The roles of the package table that are no toolchain's (project.json's
    "roles"); any other role a row names is the toolchain of a Windows
    build, and "toolchains" stands for every one of those."""
    return tuple(project(top)["roles"])


def version(top=TOP):
    return project(top)["version"]


def distributions(top=TOP):
    """The project's Debian distributions, oldest first: each a dict of
    codename, debian (its number), wine (its version) and the toolchains'
    versions, for people."""
    return project(top)["distributions"]


def codenames(top=TOP):
    return tuple(d["codename"] for d in distributions(top))


def wine_architectures(top=TOP):
    """{the project's word: Wine's WINEARCH}, in the file's order."""
    return {a["name"]: a["winearch"] for a in project(top)["wine_architectures"]}


WINDOWS_VERSIONS = os.path.join("tests", "e2e", "windows_versions.txt")


@functools.lru_cache(maxsize=None)
def windows_versions(top=TOP):
    """[(shown, first_wine)] of the Windows versions that the tests run
    under, in the table's order: each one's name for people ("XP x64") and
    the first Wine (its major version) that presents it, 0 for every Wine.
    CMake reads the rest of each row (tests/e2e/scenario_table.cmake)."""
    try:
        with open(os.path.join(top, WINDOWS_VERSIONS), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise FactsError(f"{WINDOWS_VERSIONS} cannot be read ({e.strerror})") from None
    found = []
    for number, line in enumerate(lines, 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) < 7 or not fields[5].isdigit():
            raise FactsError(f"{WINDOWS_VERSIONS}:{number}: not a row of name, shown, version, builds, compatible, "
                             "first_wine and prefixes")
        found.append((fields[1].replace("_", " "), int(fields[5])))
    return found


def _rows(top):
    return project(top)["packages"]


def packages(*roles, top=TOP):
    """The packages of the rows that one of ROLES needs, each once, in the
    table's order. "toolchains" stands for every Windows build's toolchain."""
    found = []
    for row in _rows(top):
        if row["package"] in found:
            continue
        for role in row["roles"]:
            if role in roles or ("toolchains" in roles and role not in fixed_roles(top)):
                found.append(row["package"])
                break
    return found


def tools(*roles, top=TOP):
    """[(tool, kind)] of the rows that one of ROLES needs, in the table's order."""
    return [(row["tool"], row["kind"]) for row in _rows(top) if set(row["roles"]) & set(roles)]


def package_of(tool, top=TOP):
    """The package that brings TOOL (a program, a module...), or None."""
    return next((row["package"] for row in _rows(top) if row["tool"] == tool), None)


def install_line(packages):
    """The one command that installs PACKAGES on a fresh Debian, as root."""
    line = "apt-get update && apt-get install " + " ".join(packages)
    if any(p.endswith(":i386") for p in packages):
        line = "dpkg --add-architecture i386 && " + line
    return line


# The presets. Their form, which cmake/facts.cmake reads the same way, with
# the same messages:
#   the file's "vendor": {"velbrin": {"release": PRESET}}, the release preset;
#   a Windows build: a configure preset with
#     "vendor": {"velbrin": {"toolchain": "gcc", "disassembler": "i686-w64-mingw32-objdump"}}
#     and its binaryDir, toolchainFile and cacheVariables.CMAKE_BUILD_TYPE;
#   the harness: the configure preset with "vendor": {"velbrin": {"harness": true}}
#     and cacheVariables.VELBRIN_HARNESS "ON", its binaryDir and toolchainFile;
#   a build preset of each one's name.
# binaryDir and toolchainFile take ${sourceDir} as their one macro: any
# other would need CMake's rules for expanding it, which the readers would
# each have to follow.

PRESETS = "CMakePresets.json"
# Cache variables that the harness preset made unneeded: a preset that sets
# one follows an older form of the file.
GONE_CACHE_VARIABLES = ("VELBRIN_E2E_DRIVER", "VELBRIN_SESSION_TOOL")
_MISSING = object()
_MACRO = re.compile(r"\$[A-Za-z]*\{[^}]*\}")


class Build:
    """A Windows build: its configure and build preset (one name), its
    toolchain (the CTest label and package role), its folder (absolute),
    toolchain file (absolute), CMAKE_BUILD_TYPE and disassembler."""

    def __init__(self, preset, toolchain, folder, toolchain_file, build_type, disassembler):
        self.preset, self.toolchain, self.folder = preset, toolchain, folder
        self.toolchain_file, self.build_type, self.disassembler = toolchain_file, build_type, disassembler

    @property
    def program(self):
        return os.path.join(self.folder, "Velbrin.exe")

    def __repr__(self):
        return f"Build({self.preset!r}, {self.toolchain!r})"


class Presets:
    """What CMakePresets.json says of the Windows builds: builds (in the
    file's order), release (the Build the release takes), harness (the
    harness preset's name), harness_folder and harness_toolchain_file
    (absolute)."""

    def __init__(self, builds, release, harness, harness_folder, top, harness_toolchain_file=None):
        self.builds, self.release, self.harness, self.harness_folder, self.top = (
            builds, release, harness, harness_folder, top)
        self.harness_toolchain_file = harness_toolchain_file

    def build(self, name):
        """The Build of a preset or toolchain NAME, or None."""
        return next((b for b in self.builds if name in (b.preset, b.toolchain)), None)


def _json_type(value):
    """The JSON name of VALUE's type, as CMake's string(JSON TYPE) gives it."""
    for kind, name in ((bool, "boolean"), (int, "number"), (float, "number"), (str, "string"), (list, "array"),
                       (dict, "object")):
        if isinstance(value, kind):
            return name
    return "null"


def _quoted(text):
    return json.dumps(text, ensure_ascii=False)


def _at(value, *path):
    for key in path:
        if not isinstance(value, dict) or key not in value:
            return _MISSING
        value = value[key]
    return value


def _string(value, where, field, cache=False):
    """VALUE, a string field of a preset (WHERE) or of the file (WHERE
    None); a cache variable may be given as {"type": ..., "value": ...}."""
    named = f"{where}, {field}" if where else f"{PRESETS}: {field}"
    if cache and isinstance(value, dict):
        value = value.get("value", _MISSING)
    if value is _MISSING:
        raise FactsError(f"{named}: missing")
    if not isinstance(value, str):
        raise FactsError(f"{named}: a JSON {_json_type(value)}, where a string belongs")
    if any(c in value for c in "\n\r\t"):
        raise FactsError(f"{named}: a line break or tab in {_quoted(value)}")
    return value


def _path(text, where, field, top):
    """TEXT, a binaryDir or toolchainFile, with ${sourceDir} read as TOP."""
    rest = text.replace("${sourceDir}", "")
    if "$" in rest:
        macro = _MACRO.search(rest)
        raise FactsError(f"{where}, {field}: the macro {macro.group(0) if macro else '$'} is not read here: "
                         "${sourceDir} is the one macro the project reads")
    return text.replace("${sourceDir}", top)


def _folder(preset, where, top):
    """A preset's binaryDir: absolute, or relative from the top; inside the tree."""
    text = _path(_string(_at(preset, "binaryDir"), where, "binaryDir"), where, "binaryDir", top)
    folder = os.path.normpath(os.path.join(top, text))
    if os.path.commonpath([folder, top]) != top or folder == top:
        raise FactsError(f"{where}, binaryDir: {folder} is not a folder inside the source tree")
    return folder


def _toolchain_file(preset, where, folder, top):
    """A preset's toolchainFile: absolute, or relative from its build folder,
    then from the top, as CMake takes it."""
    text = _path(_string(_at(preset, "toolchainFile"), where, "toolchainFile"), where, "toolchainFile", top)
    if not os.path.isabs(text) and os.path.exists(os.path.join(folder, text)):
        text = os.path.join(folder, text)
    path = os.path.normpath(os.path.join(top, text))
    if not os.path.isfile(path):
        raise FactsError(f"{where}, toolchainFile: no file {path}")
    return path


@functools.lru_cache(maxsize=None)
def presets(top=TOP):
    """The Presets of CMakePresets.json at TOP, checked field by field."""
    data = _load(top, PRESETS)
    if not isinstance(data, dict):
        raise FactsError(f"{PRESETS}: a JSON {_json_type(data)}, where an object belongs")
    configure = data.get("configurePresets", _MISSING)
    if configure is _MISSING:
        raise FactsError(f"{PRESETS}: configurePresets: missing")
    if not isinstance(configure, list):
        raise FactsError(f"{PRESETS}: configurePresets: a JSON {_json_type(configure)}, where an array belongs")
    builds, harness = [], None
    for i, preset in enumerate(configure):
        if not isinstance(preset, dict):
            raise FactsError(f"{PRESETS}: configurePresets[{i}]: a JSON {_json_type(preset)}, where an object belongs")
        name = _string(_at(preset, "name"), f"{PRESETS}: configurePresets[{i}]", "name")
        where = f"{PRESETS}: configure preset {name}"
        for variable in GONE_CACHE_VARIABLES:
            if _at(preset, "cacheVariables", variable) is not _MISSING:
                raise FactsError(f"{where}, cacheVariables.{variable}: not read: the harness preset builds the "
                                 "e2e driver and the session's program")
        is_harness = _at(preset, "vendor", "velbrin", "harness")
        toolchain = _at(preset, "vendor", "velbrin", "toolchain")
        if is_harness is not _MISSING and is_harness is not True:
            raise FactsError(f"{where}, vendor.velbrin.harness: "
                             + ("false" if is_harness is False else f"a JSON {_json_type(is_harness)}")
                             + ", where true belongs")
        builds_harness = _at(preset, "cacheVariables", "VELBRIN_HARNESS")
        if is_harness is _MISSING and builds_harness is not _MISSING:
            raise FactsError(f"{where}, cacheVariables.VELBRIN_HARNESS: set on a preset that is not the harness "
                             "(vendor.velbrin.harness true)")
        if is_harness is _MISSING and toolchain is _MISSING:
            if "toolchainFile" in preset:
                raise FactsError(f"{where}, vendor.velbrin.toolchain: missing, where its toolchainFile makes it "
                                 "a Windows build")
            continue
        if is_harness is True and toolchain is not _MISSING:
            raise FactsError(f"{where}, vendor.velbrin.toolchain: the harness preset is no Windows build of "
                             "the program")
        if "inherits" in preset:
            raise FactsError(f"{where}, inherits: a preset that the project reads states its own fields, "
                             "inheriting none")
        folder = _folder(preset, where, top)
        toolchain_file = _toolchain_file(preset, where, folder, top)
        if is_harness is True:
            if harness is not None:
                raise FactsError(f"{where}, vendor.velbrin.harness: a second harness preset, besides {harness[0]}")
            value = builds_harness.get("value", _MISSING) if isinstance(builds_harness, dict) else builds_harness
            if value != "ON":
                shown = ("missing" if value is _MISSING else _quoted(value) if isinstance(value, str)
                         else f"a JSON {_json_type(value)}")
                raise FactsError(f"{where}, cacheVariables.VELBRIN_HARNESS: {shown}, where the harness preset "
                                 "builds the harness: ON")
            harness = (name, folder, toolchain_file)
            continue
        toolchain = _string(toolchain, where, "vendor.velbrin.toolchain")
        if not ROLE.fullmatch(toolchain):
            raise FactsError(f"{where}, vendor.velbrin.toolchain: {_quoted(toolchain)} is not lower case "
                             "letters, digits and _")
        if toolchain in fixed_roles(top) or toolchain == "toolchains":
            raise FactsError(f"{where}, vendor.velbrin.toolchain: {_quoted(toolchain)} is a role of the "
                             "package table that is no toolchain's")
        if any(b.toolchain == toolchain for b in builds):
            raise FactsError(f"{where}, vendor.velbrin.toolchain: a second preset of toolchain {toolchain}")
        build_type = _string(_at(preset, "cacheVariables", "CMAKE_BUILD_TYPE"), where,
                             "cacheVariables.CMAKE_BUILD_TYPE", cache=True)
        disassembler = _string(_at(preset, "vendor", "velbrin", "disassembler"), where,
                               "vendor.velbrin.disassembler")
        builds.append(Build(name, toolchain, folder, toolchain_file, build_type, disassembler))
    if not builds:
        raise FactsError(f"{PRESETS}: configurePresets: none names vendor.velbrin.toolchain: no Windows build")
    if harness is None:
        raise FactsError(f"{PRESETS}: configurePresets: none has vendor.velbrin.harness true: no harness preset")
    # The scripts build each with the build preset of its name.
    build_presets = data.get("buildPresets", [])
    pairs = [(p.get("name"), p.get("configurePreset")) for p in build_presets if isinstance(p, dict)] \
        if isinstance(build_presets, list) else []
    for name in [b.preset for b in builds] + [harness[0]]:
        if (name, name) not in pairs:
            raise FactsError(f"{PRESETS}: configure preset {name}, name: no build preset {name} of it, "
                             "with which the scripts build it")
    if "packagePresets" in data:
        raise FactsError(f"{PRESETS}: packagePresets: the release command makes the zip (bash "
                         "scripts/release.sh): no package preset")
    release_name = _string(_at(data, "vendor", "velbrin", "release"), None, "vendor.velbrin.release")
    release = next((b for b in builds if b.preset == release_name), None)
    if release is None:
        raise FactsError(f"{PRESETS}: vendor.velbrin.release: {_quoted(release_name)} is none of the Windows "
                         f"builds' presets ({', '.join(b.preset for b in builds)})")
    return Presets(builds, release, harness[0], harness[1], top, harness_toolchain_file=harness[2])


def zip_name(top=TOP):
    """The release zip's name: Velbrin-VERSION-PRESET.zip, after the release preset."""
    return f"Velbrin-{version(top)}-{presets(top).release.preset}.zip"


def zip_path(top=TOP):
    """Where the release command writes the zip."""
    return os.path.join(top, "build", zip_name(top))
