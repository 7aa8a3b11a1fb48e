"""Forecasting algorithms."""
