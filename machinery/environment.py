"""The environment of a job, set once where the job starts.

clean() takes git's variables out of this process's environment, so that
no child of the job (git above all) works on another repository, index,
work tree, object store, config or namespace than the one it names: a git
hook sets GIT_DIR and GIT_INDEX_FILE for everything it runs, and a check
run from one would otherwise check out into the caller's clone.

for_builds(tmp) is the environment of a build (cmake, make, the
compilers): a standard PATH, TMPDIR the job's own folder, one locale, and
of the caller's variables only those that name the user and the terminal:
none of CC, CXX, CFLAGS, CMAKE_*, MAKEFLAGS, LANG, LC_* or the like, which
would make another program than the one recorded.

Only the standard library.
"""
import os

# What Debian's login shells start with (/etc/login.defs' ENV_SUPATH and
# ENV_PATH, the two merged): the build finds the tools that the packages
# installed, whatever the caller's PATH holds first or leaves out.
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The caller's variables that a build keeps: who and where the user is,
# and the terminal, which change no byte of what it makes.
KEPT = ("HOME", "USER", "LOGNAME", "TERM")
LOCALE = "C.UTF-8"


def is_git_variable(name):
    """Every GIT_ variable: those that pick a repository, index, work tree,
    object store, config or namespace (GIT_DIR, GIT_INDEX_FILE,
    GIT_CONFIG_COUNT...), and the others that change what a command reads
    (GIT_TEMPLATE_DIR, GIT_ATTR_SOURCE, GIT_REPLACE_REF_BASE...). The job's
    git commands name their repository themselves and need none of them."""
    return name.startswith("GIT_")


def clean(environ=None):
    """Takes git's variables out of ENVIRON (this process's environment),
    which every child inherits. The names taken out, sorted."""
    environ = os.environ if environ is None else environ
    taken = sorted(name for name in environ if is_git_variable(name))
    for name in taken:
        del environ[name]
    return taken


def for_builds(tmp, environ=None):
    """The environment of a build step: STANDARD_PATH, TMPDIR=TMP, one
    locale, and the caller's KEPT variables."""
    environ = os.environ if environ is None else environ
    built = {name: environ[name] for name in KEPT if name in environ}
    built.update(PATH=STANDARD_PATH, TMPDIR=tmp, LC_ALL=LOCALE)
    return built


def find(program):
    """PROGRAM's path on the standard PATH, or None: where a build finds it."""
    for folder in STANDARD_PATH.split(":"):
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None
