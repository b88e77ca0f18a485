import sys
from importlib.metadata import PackageNotFoundError, version


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--version":
        try:
            print(f"orvo-sae version {version('orvo-sae')}")
        except PackageNotFoundError:
            # Run from a source tree: the package knows its own version.
            try:
                import orvo_sae

                print(f"orvo-sae version {getattr(orvo_sae, '__version__', 'unknown')}")
            except Exception:
                print("orvo-sae version unknown")
        return
    print("Welcome to orvo-sae!")
    print("This is the Small Area Estimation package.")
    print("Use `python -m orvo_sae --version` for version info.")


if __name__ == "__main__":
    main()
