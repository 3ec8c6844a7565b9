"""The monitoring maths: training, limits, detectability."""
