"""The HTML and PNG reports."""
