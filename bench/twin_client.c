/* The back end's side of bench/twin.sh: sends commands with ids to random
 * twin pumps at a fixed rate and times each one's ack through the broker.
 *
 *   twin_client HOST PORT PUMPS RATE SECONDS ID_TEMPLATE_PREFIX WIDTH
 *
 * Pump n's id is PREFIX followed by n padded with zeros to WIDTH digits.
 * Prints one JSON object: commands sent, acks received and missing, the round
 * trip's p50/p99/max in ms, and the broker leg up to the pump's receivedAt.
 * One thread: libmosquitto's loop is run by hand between sends. */
#include <mosquitto.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double monotonic_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double wall_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct sent
{
    double at;      /* monotonic */
    double wall_at; /* realtime */
    double rtt;     /* < 0 until the ack arrives */
    double inbound; /* receivedAt minus wall_at */
};

static struct sent* g_sent;
static int g_count;
static int g_acks;
static int g_duplicates;
static int g_subscribed;

/* receivedAt "YYYY-MM-DDTHH:MM:SS.mmmZ" as ms since the epoch. */
static double parse_iso(const char* text)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int ms = 0;
    if (sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
               &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return (double)timegm(&tm) * 1e3 + ms;
}

static void on_message(struct mosquitto* m, void* u, const struct mosquitto_message* msg)
{
    (void)m;
    (void)u;
    double now = monotonic_ms();
    const char* p = msg->payload;
    const char* id = p ? strstr(p, "\"id\":\"b-") : NULL;
    if (!id)
        return;
    int n = atoi(id + 8);
    if (n < 0 || n >= g_count)
        return;
    if (g_sent[n].rtt >= 0) {
        ++g_duplicates;
        return;
    }
    g_sent[n].rtt = now - g_sent[n].at;
    const char* r = strstr(p, "\"receivedAt\":\"");
    if (r)
        g_sent[n].inbound = parse_iso(r + 14) - g_sent[n].wall_at;
    ++g_acks;
}

static void on_subscribe(struct mosquitto* m, void* u, int mid, int n, const int* q)
{
    (void)m;
    (void)u;
    (void)mid;
    (void)n;
    (void)q;
    g_subscribed = 1;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double percentile(double* v, int n, double p)
{
    if (n == 0)
        return 0;
    int i = (int)(p * (n - 1) + 0.5);
    return v[i];
}

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: twin_client HOST PORT PUMPS RATE SECONDS PREFIX WIDTH\n");
        return 2;
    }
    const char* host = argv[1];
    int port = atoi(argv[2]), pumps = atoi(argv[3]);
    double rate = atof(argv[4]), seconds = atof(argv[5]);
    const char* prefix = argv[6];
    int width = atoi(argv[7]);
    int total = (int)(rate * seconds);
    g_sent = calloc((size_t)total, sizeof *g_sent);
    srand((unsigned)time(NULL));

    mosquitto_lib_init();
    struct mosquitto* m = mosquitto_new("twin-bench-client", true, NULL);
    mosquitto_message_callback_set(m, on_message);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_max_inflight_messages_set(m, 0);
    if (mosquitto_connect(m, host, port, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "twin_client: cannot connect\n");
        return 1;
    }
    mosquitto_subscribe(m, NULL, "pump/ack/#", 1);
    while (!g_subscribed)
        mosquitto_loop(m, 100, 1);

    double start = monotonic_ms();
    char topic[256], payload[128];
    while (g_count < total) {
        double due = start + g_count * 1000.0 / rate;
        double now = monotonic_ms();
        if (now >= due) {
            int pump = 1 + rand() % pumps;
            snprintf(topic, sizeof topic, "pump/control/%s%0*d", prefix, width, pump);
            snprintf(payload, sizeof payload, "{\"command\":\"%s\",\"id\":\"b-%d\"}", g_count % 2 ? "off" : "on",
                     g_count);
            g_sent[g_count].at = monotonic_ms();
            g_sent[g_count].wall_at = wall_ms();
            g_sent[g_count].rtt = -1;
            mosquitto_publish(m, NULL, topic, (int)strlen(payload), payload, 1, false);
            ++g_count;
            continue;
        }
        int wait = (int)(due - now);
        mosquitto_loop(m, wait < 1 ? 1 : wait, 1);
    }
    /* Late acks still count; after that they are missing. */
    double grace_end = monotonic_ms() + 5000;
    while (g_acks < g_count && monotonic_ms() < grace_end)
        mosquitto_loop(m, 50, 1);

    double* rtt = malloc(sizeof(double) * (size_t)g_count);
    double* inbound = malloc(sizeof(double) * (size_t)g_count);
    int n = 0;
    for (int i = 0; i < g_count; ++i) {
        if (g_sent[i].rtt >= 0) {
            rtt[n] = g_sent[i].rtt;
            inbound[n] = g_sent[i].inbound;
            ++n;
        }
    }
    qsort(rtt, (size_t)n, sizeof *rtt, compare);
    qsort(inbound, (size_t)n, sizeof *inbound, compare);
    printf("{\"sent\":%d,\"acks\":%d,\"missing\":%d,\"duplicates\":%d,\"rtt_p50_ms\":%.2f,\"rtt_p99_ms\":%.2f,"
           "\"rtt_max_ms\":%.2f,\"to_pump_p50_ms\":%.0f,\"to_pump_p99_ms\":%.0f}\n",
           g_count, g_acks, g_count - g_acks, g_duplicates, percentile(rtt, n, 0.5), percentile(rtt, n, 0.99),
           n ? rtt[n - 1] : 0.0, percentile(inbound, n, 0.5), percentile(inbound, n, 0.99));
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
