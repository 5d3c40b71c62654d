"""Print the SciPy log-densities that tests/cpp/family/shape_family_test.cpp
compares the negative binomial and scaled t families with.

Run with the CPython venv (SciPy needed) and paste the output over the
tables in the test:  .venv/bin/python tests/reference/shape_density_reference.py
"""
import itertools

from scipy import stats


def main():
    print("// y, mu, theta, scipy.stats.nbinom.logpmf(y, theta, theta / (theta + mu))")
    for y, mu, theta in itertools.product([0, 1, 3, 17, 250], [0.3, 2.5, 40.0], [0.2, 1.5, 30.0, 1e4]):
        ref = float(stats.nbinom.logpmf(y, theta, theta / (theta + mu)))
        print(f"    {{{float(y)!r}, {mu!r}, {theta!r}, {ref!r}}},")
    print("// y, mu, nu, sigma2, scipy.stats.t.logpdf(y, nu, loc=mu, scale=sqrt(sigma2))")
    for r, nu, sigma2 in itertools.product([-30.0, -1.0, 0.0, 0.5, 4.0], [2.1, 3.0, 5.0, 30.0, 1000.0],
                                           [0.04, 1.0, 9.0]):
        mu = 1.25
        ref = float(stats.t.logpdf(mu + r, nu, loc=mu, scale=sigma2 ** 0.5))
        print(f"    {{{mu + r!r}, {mu!r}, {nu!r}, {sigma2!r}, {ref!r}}},")


if __name__ == "__main__":
    main()
