"""The project's facts, each held once in a file of the tree and read here,
in-process, by every part of the machinery that needs it:

- project.json: Velbrin's version, the Debian distributions the project is
  proven on (oldest first), the Wine architectures (the project's word and
  Wine's WINEARCH), and the package table: each tool the project uses, the
  Debian package that brings it, its kind (program, module, cmake, library,
  file) and the roles that need it;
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
# The roles that are no toolchain's; any other role is the toolchain of a
# Windows build, and "toolchains" stands for every one of those.
FIXED_ROLES = ("base", "chroot", "windows", "sign", "check", "rebuild", "test", "wine")
KINDS = ("program", "module", "cmake", "library", "file")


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
    for i, row in enumerate(_field(data.get("packages"), list, "project.json: packages")):
        where = f"project.json: packages[{i}]"
        _field(row, dict, where)
        _text(row.get("tool"), where + ".tool")
        _text(row.get("package"), where + ".package", re.compile(r"[a-z0-9][a-z0-9+.-]+(:[a-z0-9]+)?"))
        if row.get("kind") not in KINDS:
            raise FactsError(f"{where}.kind: {row.get('kind')!r}, where one of {', '.join(KINDS)} belongs")
        for role in _field(row.get("roles"), list, where + ".roles"):
            _text(role, where + ".roles", ROLE)
    return data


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
            if role in roles or ("toolchains" in roles and role not in FIXED_ROLES):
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


# The presets.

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
    harness preset's name and folder)."""

    def __init__(self, builds, release, harness, harness_folder, top):
        self.builds, self.release, self.harness, self.harness_folder, self.top = (
            builds, release, harness, harness_folder, top)

    def build(self, name):
        """The Build of a preset or toolchain NAME, or None."""
        return next((b for b in self.builds if name in (b.preset, b.toolchain)), None)


def _folder(text, where, top):
    """A preset's binaryDir: ${sourceDir}/PATH or a relative PATH (from the
    top), inside the tree. No other macro: the scripts and CMake would each
    have to expand it."""
    if "$" in text.replace("${sourceDir}", ""):
        raise FactsError(f"{where}: {text!r} holds a macro other than ${{sourceDir}}, which the project reads alone")
    path = os.path.normpath(os.path.join(top, text.replace("${sourceDir}", top)))
    if os.path.commonpath([path, top]) != top or path == top:
        raise FactsError(f"{where}: {path} is not a folder inside the source tree")
    return path


@functools.lru_cache(maxsize=None)
def presets(top=TOP):
    data = _field(_load(top, "CMakePresets.json"), dict, "CMakePresets.json")
    vendor = data.get("vendor", {}).get("velbrin", {}) if isinstance(data.get("vendor"), dict) else {}
    release_name = vendor.get("release") if isinstance(vendor, dict) else None
    builds = []
    for i, preset in enumerate(_field(data.get("configurePresets"), list, "CMakePresets.json: configurePresets")):
        _field(preset, dict, f"CMakePresets.json: configurePresets[{i}]")
        name = _text(preset.get("name"), f"CMakePresets.json: configurePresets[{i}].name")
        where = f"CMakePresets.json: configure preset {name}"
        ours = preset.get("vendor", {}).get("velbrin", {}) if isinstance(preset.get("vendor"), dict) else {}
        if "build" not in ours:
            if "toolchainFile" in preset:
                raise FactsError(f"{where}, vendor.velbrin.build: missing, where its toolchainFile makes it "
                                 "a Windows build")
            continue
        if "inherits" in preset:
            raise FactsError(f"{where}, inherits: a Windows build states its own fields, inheriting none")
        toolchain = _text(ours.get("build"), where + ", vendor.velbrin.build", ROLE)
        if toolchain in FIXED_ROLES or any(b.toolchain == toolchain for b in builds):
            raise FactsError(f"{where}, vendor.velbrin.build: {toolchain!r} is a role of the package table "
                             "or a second preset's toolchain")
        folder = _folder(_text(preset.get("binaryDir"), where + ", binaryDir"), where + ", binaryDir", top)
        toolchain_file = _text(preset.get("toolchainFile"), where + ", toolchainFile")
        if "$" in toolchain_file.replace("${sourceDir}", ""):
            raise FactsError(f"{where}, toolchainFile: a macro other than ${{sourceDir}}")
        toolchain_file = os.path.normpath(os.path.join(top, toolchain_file.replace("${sourceDir}", top)))
        if not os.path.isfile(toolchain_file):
            raise FactsError(f"{where}, toolchainFile: no file {toolchain_file}")
        cache = preset.get("cacheVariables", {})
        build_type = cache.get("CMAKE_BUILD_TYPE") if isinstance(cache, dict) else None
        if isinstance(build_type, dict):
            build_type = build_type.get("value")
        build_type = _text(build_type, where + ", cacheVariables.CMAKE_BUILD_TYPE")
        disassembler = _text(ours.get("disassembler"), where + ", vendor.velbrin.disassembler")
        builds.append(Build(name, toolchain, folder, toolchain_file, build_type, disassembler))
    if not builds:
        raise FactsError("CMakePresets.json: no configure preset names vendor.velbrin.build: no Windows build")
    build_presets = [p.get("name") for p in data.get("buildPresets", []) if isinstance(p, dict)]
    for build in builds:
        if build.preset not in build_presets:
            raise FactsError(f"CMakePresets.json: configure preset {build.preset}: no build preset of its name, "
                             "with which the scripts build it")
    release = next((b for b in builds if release_name in (b.preset, b.toolchain)), None)
    if release is None:
        raise FactsError(f"CMakePresets.json: the file's vendor.velbrin.release: {release_name!r} is none of the "
                         f"Windows builds ({', '.join(b.toolchain for b in builds)})")
    # The driver and the session's program are built by the release preset
    # for now.
    return Presets(builds, release, release.preset, release.folder, top)


def zip_name(top=TOP):
    """The release zip's name: Velbrin-VERSION-PRESET.zip, after the release preset."""
    return f"Velbrin-{version(top)}-{presets(top).release.preset}.zip"


def zip_path(top=TOP):
    """Where the release command writes the zip."""
    return os.path.join(top, "build", zip_name(top))
