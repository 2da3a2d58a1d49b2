"""The settings that rootwise decided when it was imported."""

import rootwise


def main() -> None:
    for name, value in vars(rootwise).items():
        if not name.startswith("__"):
            print(f"{name:26} {type(value).__name__:10} {value}")


if __name__ == "__main__":
    main()
