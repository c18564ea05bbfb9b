// Failures that need a network namespace.
