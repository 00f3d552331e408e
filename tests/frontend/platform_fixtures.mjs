// Platform account records for the page's tests.

export const BASE = 'https://api.palvera.example';

export const LOGGED_OUT = {
  schemaVersion: 1, loggedIn: false, apiBase: BASE, gatewayBase: `${BASE}/v1`, profile: null, referrals: null,
  usage: null, token: null, message: '未登录助手账号',
};

export const PROFILE = {
  id: 'u1', email: 'ann@example.com', name: 'Ann', plan: 'plus', planExpiresAt: '2027-03-01T00:00:00Z', referralCode: 'ANN1',
};

export const USAGE = {
  day: '2026-12-15', used: 30, limit: 30, tokensUsed: 1500, tokensLimit: -1, balance: 2000000,
  models: [{ model: 'glm-5.3', requests: 4, inputTokens: 1000, outputTokens: 2500 }],
  daily: [{ day: '2026-12-14', requests: 9, tokens: 999 }, { day: '2026-12-15', requests: 30, tokens: 1500 }],
};

export const REFERRALS = {
  code: 'REF-CODE', inviteeCount: 2, pendingAmountCents: 1234, settledAmountCents: 50, rebateRate: 0.156,
  invitees: [
    { id: 'i1', email: 'bo@example.com', name: 'Bo', plan: 'pro', createdAt: '2026-12-01T08:00:00Z' },
    { id: 'i2', email: 'cy@example.com', name: '', plan: '', createdAt: '' },
  ],
  commissions: [
    { id: 'c1', inviteeId: 'i1', plan: 'pro', amountCents: 200, rechargeAmountCents: 1000, status: 'settled', createdAt: '2026-12-02T08:00:00Z', settledAt: null },
    { id: 'c2', inviteeId: 'gone', plan: 'pro', amountCents: 5, rechargeAmountCents: 25, status: 'pending', createdAt: '', settledAt: null },
    { id: 'c3', inviteeId: '', plan: 'pro', amountCents: 1, rechargeAmountCents: 2, status: 'x', createdAt: '', settledAt: null },
  ],
};

export const loggedIn = (patch = {}) => ({
  ...LOGGED_OUT, loggedIn: true, profile: PROFILE, usage: USAGE, referrals: REFERRALS, token: 'pv-token-1',
  message: '已登录助手账号', ...patch,
});

export const PLANS = [
  { id: 'free', name: '免费版', description: '', dailyQuota: 50, dailyTokens: 100000, monthlyCredits: 0 },
  { id: 'plus', name: 'Plus', description: '', dailyQuota: 200, dailyTokens: 2000000, monthlyCredits: 2990 },
  { id: 'pro', name: '', description: '', dailyQuota: -1, dailyTokens: -1, monthlyCredits: 9950 },
  { id: 'max', name: 'Max', description: '', dailyQuota: -1, dailyTokens: -1, monthlyCredits: 3000000 },
];
